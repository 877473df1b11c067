// Whether the local login session is locked, as logind reports it: the
// session's LockedHint and Active properties, followed through their
// PropertiesChanged signals on a private system-bus connection served by a
// thread of its own. Readers take the last value without waiting; nothing
// ever waits on the bus but that thread, and that thread makes no call it
// waits for, so stopping it never waits on logind.
//
// An answer that cannot be read (a property missing or of another type, a
// change signal that cannot be read, a read that fails or times out) counts
// as locked until readable answers say otherwise: a readable LockedHint, with
// Active read as true. An answer to a read that something newer has overtaken
// changes nothing. While logind is there and the lock cannot be read (its
// session not found included), a re-ask is always pending or a call out:
// logind is asked again two seconds after a read or a lookup of the session
// fails, a call it does not answer failing after five seconds. When logind
// comes back, nothing it said before counts until it has answered again.
//
// Stopping cancels every call and waits for none of them: the thread is not
// joined; it goes on serving its own context until each call it made has
// called back, then frees its state and ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

typedef struct _GCancellable GCancellable;
typedef struct _GMainContext GMainContext;

namespace platform::session_lock {

enum class State : std::uint8_t {
  // No logind to ask: no system bus, no logind on it, or no session of ours.
  Unknown,
  // Not known yet whether logind is there, or logind is there (or back) and
  // its first answer has not come yet.
  Pending,
  Unlocked,
  // Locked, not the active session (another user's session is shown), or
  // logind's answer cannot be read.
  Locked,
};

class Watch {
 public:
  // The process's one watch, started on first use and kept while anyone
  // holds it. Started again after the last holder let it go. Starting does
  // not wait: the watch is Pending until it knows whether logind is there.
  static std::shared_ptr<Watch> shared();

  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  State state() const { return published_->state.load(); }
  // Whether logind has answered at least once (its last word stands when it
  // goes away later).
  bool answered() const { return published_->answered.load(); }
  // Whether the watch knows if logind is there.
  bool settled() const;
  // Waits until the watch knows whether logind is there, at most until a
  // second after it started; for a first look off the program's event loop.
  void wait_settled() const;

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
  // What the watch thread tells readers. Shared with that thread, which may
  // still be ending its calls after the watch has gone (no subscription is
  // left then).
  struct Published {
    std::atomic<State> state{State::Pending};
    std::atomic<bool> answered{false};
    std::mutex mutex;
    std::condition_variable settled_cv;
    bool settled = false;
    std::vector<std::pair<std::size_t, std::function<void(State)>>> listeners;
    std::size_t next_id = 1;
    void set(State state);
    void settle();
  };
  const std::shared_ptr<Published> published_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  GMainContext* context_ = nullptr;
  // Cancelled when the watch stops: every call still in flight ends then.
  GCancellable* cancellable_ = nullptr;
};

}  // namespace platform::session_lock
