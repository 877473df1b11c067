// Whether the local login session is locked, as logind reports it: the
// session's LockedHint and Active properties, followed through their
// PropertiesChanged signals on a private system-bus connection served by a
// thread of its own. Readers take the last value without waiting; nothing
// ever waits on the bus but that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;

namespace platform::session_lock {

enum class State : std::uint8_t {
  // No logind to ask: no system bus, no logind on it, or no session of ours.
  Unknown,
  // logind is there and its first answer has not come yet.
  Pending,
  Unlocked,
  // Locked, or not the active session (another user's session is shown).
  Locked,
};

class Watch {
 public:
  // The process's one watch, started on first use and kept while anyone
  // holds it. Started again after the last holder let it go. Starting waits
  // until the watch knows whether logind is on the bus (at most a second),
  // so a session that is locked when the program starts is never taken for
  // one without logind.
  static std::shared_ptr<Watch> shared();

  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  State state() const { return state_.load(); }
  // Whether logind has answered at least once (its last word stands when it
  // goes away later).
  bool answered() const { return answered_.load(); }

  // `changed` runs on the watch's thread after each change of state, until
  // the returned subscription is destroyed.
  class Subscription {
   public:
    Subscription(std::shared_ptr<Watch> watch, std::size_t id) : watch_(std::move(watch)), id_(id) {}
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    std::shared_ptr<Watch> watch_;
    std::size_t id_;
  };
  static std::unique_ptr<Subscription> subscribe(std::shared_ptr<Watch> watch, std::function<void(State)> changed);

  struct Bus;  // the watch thread's own state

 private:
  friend struct Bus;
  void set(State state);
  void run();

  std::atomic<State> state_{State::Unknown};
  // Whether the watch knows if logind is there; the constructor waits (a
  // moment, at most a second) for it.
  std::condition_variable settled_cv_;
  bool settled_ = false;
  void settle();
  std::atomic<bool> answered_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::function<void(State)>>> listeners_;
  std::size_t next_id_ = 1;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace platform::session_lock
