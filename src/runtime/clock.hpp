// Time, injectable: every timer in the program runs on a Clock, so tests can
// drive time by hand with a ManualClock (runtime/fake_clock.hpp).
//
//   runtime::Interval second(clock, std::chrono::seconds(1));  // first tick at once
//   co_await second.tick();
//   co_await runtime::sleep_for(clock, std::chrono::milliseconds(100));
//   runtime::Deadline give_up(clock, clock.now() + std::chrono::seconds(10));
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "runtime/awaitable.hpp"
#include "runtime/detail/wait.hpp"

namespace runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for timers.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for dates and stored timestamps.
  virtual SystemTime system_now() const = 0;
  // Fires `waiter` once now() >= deadline. The registration cancels it.
  virtual Registration wake_at(TimePoint deadline, const WaiterPtr& waiter) = 0;
};

// The process's real clocks (steady_clock and system_clock).
Clock& real_clock();

// Completes once clock.now() >= deadline.
Task<void> sleep_until(Clock& clock, TimePoint deadline);
Task<void> sleep_for(Clock& clock, Duration d);

// A point in time as a select source: Ready from the deadline on (and it stays
// ready until reset), never closed. Deadline and Interval belong to the one
// task that waits on them; the clock they run on is thread-safe.
class Deadline final : public SelectSource {
 public:
  Deadline(Clock& clock, TimePoint at) : clock_(&clock), at_(at) {}
  bool expired() const { return clock_->now() >= at_; }
  TimePoint at() const { return at_; }
  void reset(TimePoint at) { at_ = at; }
  Task<void> wait() { return sleep_until(*clock_, at_); }

  Readiness poll() override;
  Registration subscribe(const WaiterPtr& waiter) override;
  SelectSource& select_source() { return *this; }

 private:
  Clock* clock_;
  TimePoint at_;
};

// Ticks at start, start + period, start + 2·period, … The first tick is due
// at once. A tick taken late is delivered once and the ticks missed meanwhile
// are skipped: the next one is the first grid point after the time it was
// taken, so the ticks stay on the start + k·period grid.
class Interval final : public SelectSource {
 public:
  // Starts now; `period` must be positive.
  Interval(Clock& clock, Duration period);
  Interval(Clock& clock, TimePoint start, Duration period);

  // Waits for the next tick and takes it; returns its scheduled time.
  Task<TimePoint> tick();
  // Takes the tick if one is due.
  std::optional<TimePoint> try_tick();
  TimePoint next_deadline() const { return next_; }
  Duration period() const { return period_; }

  // Ready while a tick is due; never closed. select does not take the tick:
  // the winner calls try_tick().
  Readiness poll() override;
  Registration subscribe(const WaiterPtr& waiter) override;
  SelectSource& select_source() { return *this; }

 private:
  Clock* clock_;
  TimePoint start_;
  Duration period_;
  TimePoint next_;
};

}  // namespace runtime
