/*
 * Provides XCB helpers and a single-threaded poll loop. The helpers open a display and find its
 * screen, intern atoms in one round of requests, and wait for a chosen event until a deadline.
 * Worker::run polls an eventfd Wake, watched descriptors and extra poll sources together, with a
 * timeout set by the earliest armed timer. After each poll it drains the wake, fires due timers,
 * calls ready watches and gives each source its own slice of the pollfd array. wake and stop work
 * through atomics and the eventfd; watch, add_timer, arm and disarm change plain vectors with no
 * lock.
 */
#include "platform/linux/x11_toolkit.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace platform::x11 {

// xcb_connect fills screen_number from the name or from DISPLAY, and the loop walks the setup's
// roots to that index; if there are fewer roots, the result is NoScreen.
std::expected<Display, DisplayError> open_display(const char* name) {
  Display display;
  display.connection.reset(xcb_connect(name, &display.screen_number));
  if (!display.connection || xcb_connection_has_error(display.get())) return std::unexpected(DisplayError::CannotOpen);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(display.get()));
  for (int i = 0; i < display.screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || it.data == nullptr) return std::unexpected(DisplayError::NoScreen);
  display.screen = it.data;
  return display;
}

// All requests are sent before any reply is read, so n names cost one round trip. only_if_exists
// is 0, so missing atoms are created. A single failed reply makes the whole result nullopt.
std::optional<std::vector<xcb_atom_t>> intern_atoms(xcb_connection_t* c, std::span<const std::string> names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (const std::string& name : names)
    cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  std::vector<xcb_atom_t> atoms;
  atoms.reserve(names.size());
  bool all = true;
  for (const auto& cookie : cookies) {  // every reply is taken, even after a failure
    auto r = reply(c, xcb_intern_atom_reply, cookie);
    all = all && r != nullptr;
    atoms.push_back(r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
  }
  if (!all) return std::nullopt;
  return atoms;
}

std::optional<xcb_atom_t> intern_atom(xcb_connection_t* c, std::string_view name) {
  const std::string names[] = {std::string(name)};
  auto atoms = intern_atoms(c, names);
  if (!atoms) return std::nullopt;
  return atoms->front();
}

namespace {

// Rounds up so that a short remainder does not become a zero-timeout spin: 2.1 ms left gives 3, a
// time already past gives 0, and the result is capped to fit poll's int.
int ms_until(std::chrono::steady_clock::time_point when) {
  const auto left = when - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

}  // namespace

// Queued events are drained first, in order: the first wanted one is returned and the rest go to
// other. Null means a connection error or the deadline. The poll result is ignored because the
// loop re-checks the queue and the deadline either way.
Event wait_for_event(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool(const xcb_generic_event_t&)>& wanted,
                     const std::function<void(Event)>& other) {
  for (;;) {
    while (Event e{xcb_poll_for_event(c)}) {
      if (wanted(*e)) return e;
      other(std::move(e));
    }
    if (xcb_connection_has_error(c)) return nullptr;
    const int left = ms_until(deadline);
    if (left <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    (void)::poll(&fd, 1, left);
  }
}

// Non-blocking, so drain stops at EAGAIN. If eventfd fails, fd_ is -1 and raise returns false.
Wake::Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wake::~Wake() {
  if (fd_ >= 0) ::close(fd_);
}

// Each raise adds 1 to the counter, so several raises before a drain collapse into one wakeup.
bool Wake::raise() noexcept {
  const std::uint64_t one = 1;
  return fd_ >= 0 && ::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

// One read returns the whole counter and resets it to zero; the next read fails with EAGAIN and
// ends the loop.
void Wake::drain() noexcept {
  std::uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) > 0) {
  }
}

Worker::Worker() : wake_(std::make_shared<Wake>()) {}

Worker::~Worker() = default;

// Returns false once stop was called or run has returned, so the caller knows nothing will handle
// the wake.
bool Worker::wake() noexcept {
  if (stopping_.load() || ended_.load()) return false;
  return wake_->raise();
}

// The flag is stored before the raise, so the loop sees it when it wakes.
void Worker::stop() noexcept {
  stopping_.store(true);
  (void)wake_->raise();
}

void Worker::watch(int fd, std::function<void()> ready) { watches_.push_back({fd, std::move(ready)}); }

// A Timer is an index into timers_. Slots are never removed, so a handle stays valid, and disarm
// only clears its due time.
Worker::Timer Worker::add_timer(std::function<void()> due) {
  timers_.push_back({std::move(due), std::nullopt, {}});
  return timers_.size() - 1;
}

// A negative after means fire now; every at or below zero makes the timer one-shot. An unknown
// handle throws from at().
void Worker::arm(Timer timer, std::chrono::nanoseconds after, std::chrono::nanoseconds every) {
  TimerSlot& slot = timers_.at(timer);
  slot.due = Clock::now() + std::max(after, std::chrono::nanoseconds::zero());
  slot.every = every;
}

void Worker::disarm(Timer timer) { timers_.at(timer).due.reset(); }

// Returns -1, which makes poll wait indefinitely, when no timer is armed.
int Worker::wait_ms() const {
  std::optional<Clock::time_point> first;
  for (const TimerSlot& slot : timers_)
    if (slot.due && (!first || *slot.due < *first)) first = slot.due;
  return first ? ms_until(*first) : -1;
}

// Due timers are collected and then sorted by time and index, so handlers run in deadline order
// and a timer armed during this pass waits for the next one. For example, with due 100, every 10
// and now 135, next 110 is already past and becomes 145, so the missed periods fire only once.
void Worker::fire_due_timers() {
  const auto now = Clock::now();
  std::vector<std::pair<Clock::time_point, Timer>> due;
  for (Timer t = 0; t < timers_.size(); ++t)
    if (timers_[t].due && *timers_[t].due <= now) due.emplace_back(*timers_[t].due, t);
  std::ranges::sort(due);
  for (const auto& [when, t] : due) {
    if (stopping_.load()) return;
    TimerSlot& slot = timers_[t];
    if (slot.due != when) continue;  // an earlier handler re-armed or killed it
    if (slot.every > std::chrono::nanoseconds::zero()) {
      auto next = when + slot.every;
      if (next <= now) next = now + slot.every;  // missed periods fire once
      slot.due = next;
    } else {
      slot.due.reset();
    }
    // Rescheduling happens before the call, so the handler can still re-arm or disarm its own
    // timer.
    timers_[t].fire();
  }
}

// Returns true on stop or when settle_ returns false, and false on a poll error other than EINTR.
// The Ended guard sets ended_ on every exit, so wake() refuses afterwards.
bool Worker::run() {
  struct Ended {
    std::atomic<bool>& flag;
    ~Ended() { flag.store(true); }
  } ended{ended_};
  std::vector<pollfd> fds;
  std::vector<std::size_t> starts;
  for (;;) {
    if (stopping_.load()) return true;
    if (settle_ && !settle_()) return true;
    // Checked again because settle_ may itself have called stop.
    if (stopping_.load()) return true;

    fds.clear();
    // The wake is always at index 0, watches fill 1..watched, and the sources follow from
    // starts[i]; prepare may also lower the timeout.
    fds.push_back({wake_->fd(), POLLIN, 0});
    // Saved before poll, so a watch added by a handler during this pass is not read past the end
    // of fds.
    const std::size_t watched = watches_.size();
    for (const Watch& w : watches_) fds.push_back({w.fd, POLLIN, 0});
    int timeout = wait_ms();
    starts.clear();
    for (PollSource* source : sources_) {
      starts.push_back(fds.size());
      source->prepare(fds, timeout);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR) return false;
      // Interrupted: revents are cleared so that nothing acts on stale values, although timers
      // still fire.
      for (pollfd& fd : fds) fd.revents = 0;
    }

    if (fds[0].revents & POLLIN) {
      wake_->drain();
      if (stopping_.load()) return true;
      if (on_wake_) on_wake_();
    }
    fire_due_timers();
    for (std::size_t i = 0; i < watched && !stopping_.load(); ++i)
      if (fds[1 + i].revents != 0) watches_[i].ready();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      // With the wake, two watches, source A adding two fds and source B adding one, starts is
      // {3,5}: A gets 3..4 and B gets 5.
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : fds.size();
      sources_[i]->dispatch(std::span<const pollfd>(fds).subspan(starts[i], end - starts[i]));
    }
  }
}

}  // namespace platform::x11
