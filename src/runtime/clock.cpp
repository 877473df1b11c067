#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <vector>

namespace asio = boost::asio;

namespace runtime {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  Registration wake_at(TimePoint deadline, const WaiterPtr& waiter) override {
    auto timer = std::make_shared<asio::steady_timer>(detail::waiter_executor(waiter), deadline);
    timer->async_wait([waiter](const boost::system::error_code& ec) {
      if (!ec) detail::fire(waiter);
    });
    return Registration([timer] { timer->cancel(); });
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

struct ManualClock::State {
  std::mutex mutex;
  TimePoint now;
  SystemTime system_now;
  std::uint64_t next_key = 0;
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
  detail::fire(waiter);
  return {};
}

void ManualClock::advance(Duration d) {
  std::vector<WaiterPtr> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    state_->system_now += std::chrono::duration_cast<SystemTime::duration>(d);
    auto end = state_->timers.upper_bound(state_->now);
    for (auto it = state_->timers.begin(); it != end; ++it) due.push_back(std::move(it->second.second));
    state_->timers.erase(state_->timers.begin(), end);
  }
  for (auto& w : due) detail::fire(w);
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

Task<void> sleep_until(Clock& clock, TimePoint deadline) {
  Deadline d(clock, deadline);
  co_await wait_ready(d);
}

Task<void> sleep_for(Clock& clock, Duration d) { return sleep_until(clock, clock.now() + d); }

Readiness Deadline::poll() { return expired() ? Readiness::Ready : Readiness::Pending; }

Registration Deadline::subscribe(const WaiterPtr& waiter) { return clock_->wake_at(at_, waiter); }

Interval::Interval(Clock& clock, Duration period) : Interval(clock, clock.now(), period) {}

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
