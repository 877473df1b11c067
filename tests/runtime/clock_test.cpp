// Clocks, sleeps, deadlines and intervals on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vector>

#include "runtime/clock.hpp"
#include "runtime/fake_clock.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::ManualClock;
using runtime::Task;
using runtime::TimePoint;

// The first try_tick returns the start instant itself. After that, a tick is due only once the
// clock reaches start plus a whole period, so 999 ms gives nothing and the next 1 ms makes start +
// 1 s due.
TEST(Interval, FirstTickIsImmediateThenOnePerPeriod) {
  ManualClock clock;
  const TimePoint start = clock.now();
  runtime::Interval iv(clock, 1s);
  EXPECT_EQ(iv.try_tick(), start);
  // A second try_tick at the same instant returns nothing, because each due tick is handed out
  // once.
  EXPECT_EQ(iv.try_tick(), std::nullopt);
  clock.advance(999ms);
  EXPECT_EQ(iv.try_tick(), std::nullopt);
  clock.advance(1ms);
  EXPECT_EQ(iv.try_tick(), start + 1s);
}

// At 3.5 s, three grid points are overdue, but only one late tick is delivered, stamped with the
// first missed point. The next deadline then jumps to the first grid point after now, start + 4 s,
// so the grid stays anchored to start rather than to the late delivery.
TEST(Interval, MissedTicksAreSkippedOnTheGrid) {
  ManualClock clock;
  const TimePoint start = clock.now();
  runtime::Interval iv(clock, 1s);
  ASSERT_EQ(iv.try_tick(), start);
  clock.advance(3500ms);  // ticks at 1 s, 2 s and 3 s were due
  EXPECT_EQ(iv.try_tick(), start + 1s);  // one late tick
  EXPECT_EQ(iv.try_tick(), std::nullopt);  // 2 s and 3 s are skipped
  EXPECT_EQ(iv.next_deadline(), start + 4s);
  clock.advance(500ms);
  EXPECT_EQ(iv.try_tick(), start + 4s);
  clock.advance(1s);
  EXPECT_EQ(iv.try_tick(), start + 5s);
}

// The first awaited tick is immediate, after which the coroutine parks on exactly one clock timer.
// Advancing 2.5 s releases start + 1 s and skips start + 2 s, so the third tick waits for start +
// 3 s, which the extra 500 ms reaches.
TEST(Interval, TickWaitsOnTheClock) {
  boost::asio::io_context io;
  ManualClock clock;
  const TimePoint start = clock.now();
  runtime::Interval iv(clock, 1s);
  std::vector<TimePoint> ticks;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [](runtime::Interval& iv, std::vector<TimePoint>& ticks) -> Task<void> {
        for (int i = 0; i < 3; ++i) ticks.push_back(co_await iv.tick());
      }(iv, ticks),
      [&](std::exception_ptr) { done = true; });
  // settle runs only handlers that are ready now, so the manual clock never moves unless the test
  // advances it.
  test::settle(io);
  EXPECT_EQ(ticks.size(), 1u);
  EXPECT_EQ(clock.pending_timers(), 1u);
  clock.advance(2500ms);
  test::settle(io);
  clock.advance(500ms);
  test::settle(io);
  EXPECT_TRUE(done);
  EXPECT_EQ(ticks, (std::vector<TimePoint>{start, start + 1s, start + 3s}));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(Sleep, CompletesOnlyOnceTheClockReachesTheDeadline) {
  boost::asio::io_context io;
  ManualClock clock;
  bool done = false;
  boost::asio::co_spawn(io, runtime::sleep_for(clock, 10s), [&](std::exception_ptr) { done = true; });
  test::settle(io);
  clock.advance(9s);
  test::settle(io);
  EXPECT_FALSE(done);
  clock.advance(1s);
  test::settle(io);
  EXPECT_TRUE(done);

  // The wait on an already expired Deadline completes with no advance; test::run throws if it does
  // not complete.
  runtime::Deadline d(clock, clock.now() - 1s);
  EXPECT_TRUE(d.expired());
  test::run(io, d.wait());
}

// Real time must pass: at least 5 ms elapse in the sleep, and the interval's immediate tick and
// its tick 2 ms later both complete.
TEST(RealClock, SleepsOnAnAsioTimer) {
  boost::asio::io_context io;
  auto& clock = runtime::real_clock();
  const auto before = clock.now();
  test::run(io, runtime::sleep_for(clock, 5ms));
  EXPECT_GE(clock.now() - before, 5ms);
  runtime::Interval iv(clock, 2ms);
  test::run(io, [](runtime::Interval& iv) -> Task<void> {
    co_await iv.tick();
    co_await iv.tick();
  }(iv));
}

}  // namespace
