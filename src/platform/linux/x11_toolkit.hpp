// What every X11 backend shares: an owned xcb connection with its screen,
// replies and errors that free themselves, atoms interned in one round trip,
// a bounded wait for one event, and the worker loop each backend's thread
// runs (a wake any thread may raise, timers, extra descriptors, one stop).
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11 {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
// A reply, error or event from xcb, freed when it goes.
template <class T>
using Reply = std::unique_ptr<T, Free>;
using Event = Reply<xcb_generic_event_t>;
template <class T>
Reply<T> owned(T* p) {
  return Reply<T>(p);
}

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

struct Display {
  Connection connection;
  xcb_screen_t* screen = nullptr;  // owned by the connection
  int screen_number = 0;
  xcb_connection_t* get() const { return connection.get(); }
};

enum class DisplayError { CannotOpen, NoScreen };

// Opens `name` ($DISPLAY when null) and finds its screen.
std::expected<Display, DisplayError> open_display(const char* name = nullptr);

// The reply to `cookie`, nothing on an error (which is freed).
template <class T, class Cookie>
Reply<T> reply(xcb_connection_t* c, T* (*get)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<T> out(get(c, cookie, &error));
  std::free(error);
  return out;
}

// Waits for the checked request behind `cookie`: true when it succeeded.
inline bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  return Reply<xcb_generic_error_t>(xcb_request_check(c, cookie)) == nullptr;
}

// Interns every name with one round trip; nothing when any fails.
std::optional<std::vector<xcb_atom_t>> intern_atoms(xcb_connection_t* c, std::span<const std::string> names);
std::optional<xcb_atom_t> intern_atom(xcb_connection_t* c, std::string_view name);

// Reads events until `wanted` accepts one or `deadline` passes (nothing then,
// or when the connection breaks); every other event goes to `other`.
Event wait_for_event(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool(const xcb_generic_event_t&)>& wanted,
                     const std::function<void(Event)>& other);

// Descriptors a library polls on the worker's loop (GLib's main context): it
// adds its own before each wait, lowering the timeout as it needs, and
// handles what they report after.
class PollSource {
 public:
  virtual ~PollSource() = default;
  virtual void prepare(std::vector<pollfd>& fds, int& timeout_ms) = 0;
  virtual void dispatch(std::span<const pollfd> fds) = 0;
};

// An eventfd any thread raises without waiting; shared, so a raise that
// races the loop's end stays harmless.
class Wake {
 public:
  Wake();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  int fd() const { return fd_; }
  bool raise() noexcept;
  void drain() noexcept;

 private:
  int fd_ = -1;
};

// One backend thread's loop. Every turn runs `settle` (take in what the
// connection holds, deliver what is queued; false ends the loop), then waits
// for the wake, a timer, a watched descriptor or a source, and handles them
// in that order (due timers by their deadline). Built and run on the
// backend's thread; wake() and stop() are for any thread.
class Worker {
 public:
  using Clock = std::chrono::steady_clock;
  using Timer = std::size_t;

  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Whether the wake descriptor could be made.
  bool ready() const { return wake_->fd() >= 0; }
  // The wake itself, for a signal that may outlive the worker.
  std::shared_ptr<Wake> wake_handle() const { return wake_; }

  // Any thread: runs the wake handler on the loop's thread soon. False once
  // stop() was asked or run() returned, or when the wake could not be raised.
  bool wake() noexcept;
  // Any thread: the loop ends before its next handler; idempotent.
  void stop() noexcept;
  bool stopping() const noexcept { return stopping_.load(); }

  // Set-up (before run) or the loop's thread.
  void on_wake(std::function<void()> handler) { on_wake_ = std::move(handler); }
  void on_settle(std::function<bool()> settle) { settle_ = std::move(settle); }
  void watch(int fd, std::function<void()> ready);
  void add_source(PollSource& source) { sources_.push_back(&source); }
  Timer add_timer(std::function<void()> due);
  // Fires `after` from now, then every `every` when it is non-zero; arming
  // an armed timer replaces it.
  void arm(Timer timer, std::chrono::nanoseconds after, std::chrono::nanoseconds every = {});
  void disarm(Timer timer);
  bool armed(Timer timer) const { return timers_.at(timer).due.has_value(); }

  // Runs turns until stop() or a settle that returns false; false when
  // poll() itself failed.
  bool run();

 private:
  struct TimerSlot {
    std::function<void()> fire;
    std::optional<Clock::time_point> due;
    std::chrono::nanoseconds every{};
  };
  struct Watch {
    int fd;
    std::function<void()> ready;
  };

  int wait_ms() const;
  void fire_due_timers();

  std::shared_ptr<Wake> wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::function<void()> on_wake_;
  std::function<bool()> settle_;
  std::vector<Watch> watches_;
  std::vector<PollSource*> sources_;
  std::vector<TimerSlot> timers_;
};

}  // namespace platform::x11
