// A clock for tests that moves only when told to.
#pragma once

#include <cstddef>
#include <memory>

#include "runtime/clock.hpp"

namespace runtime {

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1),
                       SystemTime system_start = SystemTime{} + std::chrono::hours(24 * 365 * 50));
  ~ManualClock() override;

  TimePoint now() const override;
  SystemTime system_now() const override;
  Registration wake_at(TimePoint deadline, const WaiterPtr& waiter) override;

  // Moves both clocks forward and fires every timer now due.
  void advance(Duration d);
  // Timers registered and not yet due.
  std::size_t pending_timers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace runtime
