/*
 * Runs timers on a Clock: the real clock arms one Asio steady_timer per wait on the waiter's
 * executor, while Deadline and Interval turn a clock and a time point into select sources. Each
 * source's poll() compares clock.now() with its time point and its subscribe() asks the clock to
 * wake the waiter at that point. sleep_until and Interval::tick loop on wait_ready over such a
 * source.
 */
#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>


namespace asio = boost::asio;

namespace runtime {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  Registration wake_at(TimePoint deadline, const WaiterPtr& waiter) override {
    auto timer = std::make_shared<asio::steady_timer>(detail::waiter_executor(waiter), deadline);
    // Only a wait that ends without error fires the waiter; cancel() ends it with
    // operation_aborted, so a cancelled registration never fires.
    timer->async_wait([waiter](const boost::system::error_code& ec) {
      if (!ec) detail::fire(waiter);
    });
    return Registration([timer] { timer->cancel(); });
  }
};

}  // namespace

Clock& real_clock() {
  // A function-local static, built once even when first called from several threads.
  static RealClock clock;
  return clock;
}

Task<void> sleep_until(Clock& clock, TimePoint deadline) {
  Deadline d(clock, deadline);
  co_await wait_ready(d);
}

// The deadline is fixed from clock.now() when sleep_for is called, because this is a plain
// function.
Task<void> sleep_for(Clock& clock, Duration d) { return sleep_until(clock, clock.now() + d); }

Readiness Deadline::poll() { return expired() ? Readiness::Ready : Readiness::Pending; }

Registration Deadline::subscribe(const WaiterPtr& waiter) { return clock_->wake_at(at_, waiter); }

Interval::Interval(Clock& clock, Duration period) : Interval(clock, clock.now(), period) {}

// A period that is zero or negative becomes one tick of steady_clock's duration.
Interval::Interval(Clock& clock, TimePoint start, Duration period)
    : clock_(&clock), start_(start), period_(period > Duration::zero() ? period : Duration(1)), next_(start) {}

std::optional<TimePoint> Interval::try_tick() {
  const TimePoint now = clock_->now();
  if (now < next_) return std::nullopt;
  const TimePoint tick = next_;
  // The first grid point after now: missed ticks are skipped.
  next_ = start_ + ((now - start_) / period_ + 1) * period_;
  return tick;
}

Task<TimePoint> Interval::tick() {
  for (;;) {
    if (auto t = try_tick()) co_return *t;
    co_await wait_ready(*this);
  }
}

Readiness Interval::poll() {
  return clock_->now() >= next_ ? Readiness::Ready : Readiness::Pending;
}

Registration Interval::subscribe(const WaiterPtr& waiter) { return clock_->wake_at(next_, waiter); }

}  // namespace runtime
