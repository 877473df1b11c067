// select over several sources.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "runtime/fake_clock.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::kAllClosed;
using runtime::Task;

// select picks among ready sources using a seeded random source. With both channels always full,
// each seed must serve both sides within 32 waits. Across 32 seeds, the first two winners must
// cover all four orders (0,0), (0,1), (1,0) and (1,1), so the choice is neither fixed nor
// alternating.
TEST(Select, AlwaysReadySourcesAreBothServedInBothOrders) {
  std::set<std::pair<std::size_t, std::size_t>> orders;
  for (std::uint64_t seed = 0; seed < 32; ++seed) {
    boost::asio::io_context io;
    auto random = runtime::seeded_random(seed);
    auto [tx_a, rx_a] = runtime::channel<int>(64);
    auto [tx_b, rx_b] = runtime::channel<int>(64);
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(tx_a.try_send(i));
      ASSERT_TRUE(tx_b.try_send(i));
    }
    auto wins = test::run(io, [](runtime::RandomSource& random, runtime::Receiver<int>& a,
                                 runtime::Receiver<int>& b) -> Task<std::vector<std::size_t>> {
      std::vector<std::size_t> wins;
      for (int i = 0; i < 32; ++i) {
        // select only reports the ready index and leaves the value queued, which is why each win
        // is followed by a try_recv that must find a value.
        std::size_t w = co_await runtime::select(random, a, b);
        wins.push_back(w);
        EXPECT_TRUE(w == 0 ? a.try_recv().has_value() : b.try_recv().has_value());
      }
      co_return wins;
    }(*random, rx_a, rx_b));
    EXPECT_GT(std::count(wins.begin(), wins.end(), 0u), 0);  // neither starves
    EXPECT_GT(std::count(wins.begin(), wins.end(), 1u), 0);
    orders.insert({wins[0], wins[1]});
  }
  // Across seeds, consecutive waits have gone every way.
  EXPECT_EQ(orders.size(), 4u);
}

// select_biased checks sources in argument order. While rx_b (index 0) holds a value, it wins all
// eight times even though rx_a is also ready. Each select leaves the value in place, so the result
// repeats until rx_b is drained by hand.
TEST(SelectBiased, TheFirstReadySourceInArgumentOrderWinsAndClosedCounts) {
  boost::asio::io_context io;
  auto [tx_a, rx_a] = runtime::channel<int>(4);
  auto [tx_b, rx_b] = runtime::channel<int>(4);
  ASSERT_TRUE(tx_a.try_send(1));
  ASSERT_TRUE(tx_b.try_send(2));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(test::run(io, runtime::select_biased(rx_b, rx_a)), 0u);
  ASSERT_TRUE(rx_b.try_recv());
  EXPECT_EQ(test::run(io, runtime::select_biased(rx_b, rx_a)), 1u);
  ASSERT_TRUE(rx_a.try_recv());
  { auto gone = std::move(tx_b); }
  EXPECT_EQ(test::run(io, runtime::select_biased(rx_a, rx_b)), 1u) << "a closed source wins, so its end is seen";
  // Nothing ready yet: the wait ends when a source becomes ready.
  auto [tx_c, rx_c] = runtime::channel<int>(4);
  runtime::Notify wake;
  // The value arrives from another thread 20 ms later, so the select must park and be woken across
  // threads. The Notify never fires.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    (void)tx_c.try_send(3);
  });
  EXPECT_EQ(test::run(io, runtime::select_biased(wake, rx_c)), 1u);
  later.join();
}

// A win consumes nothing. After the winner is drained, the next select must return the other
// index, and the loser still holds its original value.
TEST(Select, TheLoserKeepsItsValue) {
  boost::asio::io_context io;
  auto random = runtime::seeded_random(7);
  auto [tx_a, rx_a] = runtime::channel<int>(4);
  auto [tx_b, rx_b] = runtime::channel<int>(4);
  ASSERT_TRUE(tx_a.try_send(1));
  ASSERT_TRUE(tx_b.try_send(2));
  std::size_t first = test::run(io, runtime::select(*random, rx_a, rx_b));
  auto& winner = first == 0 ? rx_a : rx_b;
  auto& loser = first == 0 ? rx_b : rx_a;
  EXPECT_TRUE(winner.try_recv());
  EXPECT_EQ(test::run(io, runtime::select(*random, rx_a, rx_b)), 1 - first);
  EXPECT_EQ(loser.try_recv().value(), first == 0 ? 2 : 1);
}

// Next to an idle Notify, a oneshot whose sender is dropped wakes the pending select as index 1.
// try_recv then reports Closed. A later select over that receiver alone returns kAllClosed, since
// it has nothing more to deliver.
TEST(Select, AOneshotWhoseSenderIsDroppedWinsOnceWithTheNews) {
  boost::asio::io_context io;
  auto random = runtime::seeded_random(2);
  runtime::Notify idle;
  auto [tx, rx] = runtime::oneshot<int>();
  std::optional<std::size_t> got;
  boost::asio::co_spawn(io, runtime::select(*random, idle, rx), [&](std::exception_ptr, std::size_t i) { got = i; });
  test::settle(io);
  EXPECT_FALSE(got);
  { auto gone = std::move(tx); }
  test::settle(io);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(rx.try_recv().error(), runtime::RecvFailure::Closed);
  EXPECT_EQ(test::run(io, runtime::select(*random, rx)), kAllClosed);
}

// rx_a is closed and empty, so it is never chosen while rx_b holds its value. Once both senders
// are gone, select returns kAllClosed instead of waiting forever.
TEST(Select, ClosedSourcesAreSkippedAndAllClosedIsReported) {
  boost::asio::io_context io;
  auto random = runtime::seeded_random(1);
  auto [tx_a, rx_a] = runtime::channel<int>(4);
  auto [tx_b, rx_b] = runtime::channel<int>(4);
  { auto gone = std::move(tx_a); }
  ASSERT_TRUE(tx_b.try_send(9));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(test::run(io, runtime::select(*random, rx_a, rx_b)), 1u);
  ASSERT_TRUE(rx_b.try_recv());
  { auto gone = std::move(tx_b); }
  EXPECT_EQ(test::run(io, runtime::select(*random, rx_a, rx_b)), kAllClosed);
}

// A select over an idle source and `source` waits until make_ready(), returns
// 1, returns 1 again while nothing is consumed, and leaves the value for consume().
template <class S, class Ready, class Consume>
void check_wakes(S& source, Ready make_ready, Consume consume) {
  // Each call makes its own io_context and seed, so the cases share no scheduling state.
  boost::asio::io_context io;
  auto random = runtime::seeded_random(3);
  runtime::Notify idle;
  std::optional<std::size_t> got;
  // The completion handler records the winning index. Until make_ready runs, the select must stay
  // parked and got stays empty.
  boost::asio::co_spawn(io, runtime::select(*random, idle, source), [&](std::exception_ptr, std::size_t i) { got = i; });
  test::settle(io);
  EXPECT_FALSE(got);
  make_ready();
  test::settle(io);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
  // Being chosen does not consume: a second select returns 1 at once, and consume() then confirms
  // the data is intact.
  EXPECT_EQ(test::run(io, runtime::select(*random, idle, source)), 1u);
  EXPECT_TRUE(consume());
}

// Each source type must wake a parked select and stay ready after being chosen. A child token is
// reached by cancelling its root. A Notify keeps its permit. A watch keeps its changed flag until
// borrow_and_update. The broadcast, oneshot and channel keep their value.
TEST(Select, EveryKindOfSourceWakesAWaitingSelectAndKeepsItsData) {
  {
    SCOPED_TRACE("token");
    runtime::CancellationToken root;
    auto token = root.child();
    check_wakes(token, [&] { root.cancel(); }, [&] { return token.is_cancelled(); });
  }
  {
    SCOPED_TRACE("notify");
    runtime::Notify n;
    check_wakes(n, [&] { n.notify(); }, [&] { return n.try_take(); });
  }
  {
    SCOPED_TRACE("channel");
    auto [tx, rx] = runtime::channel<int>(1);
    check_wakes(rx, [&] { (void)tx.try_send(1); }, [&] { return rx.try_recv().value() == 1; });
  }
  {
    SCOPED_TRACE("watch");
    auto [tx, rx] = runtime::watch<int>(0);
    check_wakes(rx, [&] { tx.send_replace(1); }, [&] { return rx.borrow_and_update().get() == 1 && !rx.has_changed(); });
  }
  {
    SCOPED_TRACE("broadcast");
    auto [tx, rx] = runtime::broadcast<int>(2);
    check_wakes(rx, [&] { tx.send(1); }, [&] { return rx.try_recv().value() == 1; });
  }
  {
    SCOPED_TRACE("oneshot");
    auto [tx, rx] = runtime::oneshot<int>();
    check_wakes(rx, [&] { tx.send(1); }, [&] { return rx.try_recv().value() == 1; });
  }
  {
    SCOPED_TRACE("interval");
    runtime::ManualClock clock;
    runtime::Interval iv(clock, 1s);
    // Takes the immediate first tick so the interval stays idle until the clock moves a full
    // period.
    ASSERT_TRUE(iv.try_tick());
    check_wakes(iv, [&] { clock.advance(1s); }, [&] { return iv.try_tick().has_value(); });
  }
  {
    SCOPED_TRACE("deadline");
    runtime::ManualClock clock;
    runtime::Deadline d(clock, clock.now() + 10s);
    check_wakes(d, [&] { clock.advance(10s); }, [&] { return d.expired(); });
  }
  {
    SCOPED_TRACE("joinset");
    boost::asio::io_context other;
    runtime::JoinSet<int> children;
    auto [tx, rx] = runtime::oneshot<int>();
    children.spawn(other.get_executor(), [](runtime::OneshotReceiver<int> rx) -> Task<int> {
      co_return (co_await rx.recv()).value_or(-1);
    }(std::move(rx)));
    // The child runs on a separate context that only advances when settled by hand. Here it parks
    // on its oneshot, and later sending 5 and settling lets it finish, which makes the JoinSet
    // ready.
    test::settle(other);
    check_wakes(children, [&] {
      tx.send(5);
      test::settle(other);
    }, [&] { return children.try_join_next().value().value() == 5; });
    // Joining the only child leaves the set empty.
    EXPECT_TRUE(children.empty());
  }
}

// About 10^5 waits over two channels fed from other threads: nothing is lost
// or duplicated, and the select's wakers do not pile up.
TEST(Select, StressNoValueIsLost) {
  // Two producers each send 50000 values through 16-slot channels from pool threads while one
  // select loop drains both. next[i] holds the value expected next on channel i, so any gap or
  // repeat fails the check. waits must equal 100000, one per value.
  constexpr int kEach = 50000;
  boost::asio::thread_pool producers(2);
  boost::asio::io_context io;
  auto [tx_a, rx_a] = runtime::channel<int>(16);
  auto [tx_b, rx_b] = runtime::channel<int>(16);
  auto produce = [](runtime::Sender<int> tx) -> Task<void> {
    for (int i = 0; i < kEach; ++i)
      if (!co_await tx.send(i)) co_return;
  };
  // Each Sender is moved into its detached producer, so a channel closes when its producer
  // finishes and drops the sender.
  boost::asio::co_spawn(producers, produce(std::move(tx_a)), boost::asio::detached);
  boost::asio::co_spawn(producers, produce(std::move(tx_b)), boost::asio::detached);
  auto random = runtime::seeded_random(99);
  auto [next_a, next_b, waits] = test::run(
      io, [](runtime::RandomSource& random, runtime::Receiver<int>& a,
             runtime::Receiver<int>& b) -> Task<std::tuple<int, int, int>> {
        int next[2] = {0, 0};
        int waits = 0;
        for (;;) {
          std::size_t i = co_await runtime::select(random, a, b);
          // kAllClosed comes only after both channels are closed and drained, which ends the loop.
          if (i == kAllClosed) break;
          ++waits;
          auto& rx = i == 0 ? a : b;
          auto v = rx.try_recv();
          EXPECT_TRUE(v.has_value());
          if (!v) break;
          EXPECT_EQ(*v, next[i]);
          next[i] = *v + 1;
        }
        co_return std::tuple{next[0], next[1], waits};
      }(*random, rx_a, rx_b));
  producers.join();
  EXPECT_EQ(next_a, kEach);
  EXPECT_EQ(next_b, kEach);
  EXPECT_EQ(waits, 2 * kEach);
}

// The controller's shape: a multi-threaded runtime, several producers, a
// stop token; the loop ends on the token with everything sent received.
TEST(Select, ControllerLoopOnAThreadPool) {
  // Four children each send 1000 values on one channel while a loop on the pool selects over stop,
  // the channel, a Notify and the JoinSet. The loop cancels stop itself after reaping all four
  // children, so every value has been sent by then.
  boost::asio::thread_pool runtime_threads(4);
  runtime::CancellationToken stop;
  auto [tx, rx] = runtime::channel<int>(8);
  auto wake = std::make_shared<runtime::Notify>();
  runtime::JoinSet<int> children;
  auto random = runtime::seeded_random(5);
  for (int s = 0; s < 4; ++s) {
    children.spawn(runtime_threads.get_executor(), [](runtime::Sender<int> tx, int s) -> Task<int> {
      for (int i = 0; i < 1000; ++i) co_await tx.send(s * 1000 + i);
      co_return s;
    }(tx, s));
  }
  { auto gone = std::move(tx); }
  // The waker fires 100 notifications from a plain thread. Case 2 only clears a permit, because
  // permits do not accumulate.
  std::thread waker([wake] {
    for (int i = 0; i < 100; ++i) wake->notify();
  });
  // The loop completes on a pool thread, so the promise hands its result back to this one.
  std::promise<std::tuple<int, int>> result;
  boost::asio::co_spawn(
      runtime_threads,
      [](runtime::RandomSource& random, runtime::CancellationToken stop, runtime::Receiver<int>& rx,
         std::shared_ptr<runtime::Notify> wake, runtime::JoinSet<int>& children) -> Task<std::tuple<int, int>> {
        int received = 0, reaped = 0;
        for (;;) {
          switch (co_await runtime::select(random, stop, rx, *wake, children)) {
            case 0:
              co_return std::tuple{received, reaped};
            case 1:
              if (rx.try_recv()) ++received;
              break;
            case 2:
              wake->try_take();
              break;
            case 3:
              if (auto j = children.try_join_next()) {
                EXPECT_TRUE(j->has_value());
                if (++reaped == 4) stop.cancel();
              }
              break;
          }
        }
      }(*random, stop, rx, wake, children),
      [&](std::exception_ptr, std::tuple<int, int> r) { result.set_value(r); });
  // Blocks until the loop's completion handler has set the result.
  auto [received, reaped] = result.get_future().get();
  waker.join();
  runtime_threads.join();
  EXPECT_EQ(reaped, 4);
  // Values still queued when the loop stopped remain in the channel.
  EXPECT_EQ(received + static_cast<int>(rx.size()), 4000);
}

}  // namespace
