/*
 * Keeps a clock that moves only by hand: a shared State under one mutex holds both times and the
 * pending timers ordered by deadline. wake_at files a waiter there, or fires it at once when its
 * deadline has passed. advance moves both times and fires every timer that has come due.
 */
#include "runtime/fake_clock.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace runtime {

struct ManualClock::State {
  std::mutex mutex;
  TimePoint now;
  SystemTime system_now;
  std::uint64_t next_key = 0;
  // The key tells apart timers that share a deadline, so a registration cancels only its own
  // entry.
  std::multimap<TimePoint, std::pair<std::uint64_t, WaiterPtr>> timers;
};

ManualClock::ManualClock(TimePoint start, SystemTime system_start) : state_(std::make_shared<State>()) {
  state_->now = start;
  state_->system_now = system_start;
}
ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system_now;
}

Registration ManualClock::wake_at(TimePoint deadline, const WaiterPtr& waiter) {
  std::uint64_t key;
  {
    std::lock_guard lock(state_->mutex);
    if (deadline > state_->now) {
      key = state_->next_key++;
      state_->timers.emplace(deadline, std::pair{key, waiter});
      // The lambda holds State by shared_ptr, so cancelling after the clock is gone still finds a
      // live mutex and map.
      return Registration([state = state_, deadline, key] {
        std::lock_guard lock(state->mutex);
        auto [first, last] = state->timers.equal_range(deadline);
        for (auto it = first; it != last; ++it) {
          if (it->second.first == key) {
            state->timers.erase(it);
            return;
          }
        }
      });
    }
  }
  // A deadline at or before now fires at once, outside the lock, and the empty Registration has
  // nothing to cancel.
  detail::fire(waiter);
  return {};
}

void ManualClock::advance(Duration d) {
  std::vector<WaiterPtr> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    state_->system_now += std::chrono::duration_cast<SystemTime::duration>(d);
    // upper_bound includes timers due exactly now. From 1h with timers at 1h+5s and 1h+10s,
    // advance(5s) fires only the first.
    auto end = state_->timers.upper_bound(state_->now);
    for (auto it = state_->timers.begin(); it != end; ++it) due.push_back(std::move(it->second.second));
    state_->timers.erase(state_->timers.begin(), end);
  }
  // Waiters are fired after the lock is released, so no waiter runs while the mutex is held.
  for (auto& w : due) detail::fire(w);
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

}  // namespace runtime
