// CancellationToken and Notify.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>
#include <vector>

#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "support.hpp"

namespace {

using runtime::CancellationToken;
using runtime::Task;

// Cancelling a token reaches its whole subtree but never its parent or siblings. Tokens created
// later under an uncancelled node still join the tree, so root's cancel reaches them. A child made
// from an already cancelled token starts cancelled.
TEST(CancellationToken, CancellingAParentReachesGrandchildren) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();
  EXPECT_FALSE(grandchild.is_cancelled());

  child.cancel();  // only its own subtree
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  auto late = sibling.child().child();
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(late.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
}

TEST(CancellationToken, AGrandchildWhoseParentHandleIsGoneIsStillReached) {
  CancellationToken root;
  // The intermediate handle is only a temporary, yet root still counts one child and its cancel
  // reaches the grandchild. The link through the child outlives its last handle while a descendant
  // remains.
  CancellationToken grandchild = root.child().child();  // the child handle is dropped at once
  EXPECT_EQ(root.child_count(), 1u);
  root.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
}

// Destroying tokens never cancels anything. Once every handle to a child and to its descendants is
// gone, root forgets that child, so 10000 rounds leave child_count at zero. Dropping one copy of a
// kept child leaves it registered.
TEST(CancellationToken, DroppingHandlesNeverCancelsAndLeavesNoChildRegistered) {
  CancellationToken root;
  for (int i = 0; i < 10000; ++i) {
    auto attempt = root.child();
    auto copy = attempt;
    auto inner = copy.child();
  }
  EXPECT_EQ(root.child_count(), 0u);
  EXPECT_FALSE(root.is_cancelled());

  auto kept = root.child();
  { auto copy = kept; }
  EXPECT_FALSE(kept.is_cancelled());
  EXPECT_EQ(root.child_count(), 1u);
}

// Sixteen coroutines park on grandchild tokens on a four-thread pool, and one cancel from a
// separate thread must wake all of them.
TEST(CancellationToken, CancelledWakesWaitersAcrossThreads) {
  CancellationToken root;
  boost::asio::thread_pool pool(4);
  std::atomic<int> woken{0};
  for (int i = 0; i < 16; ++i) {
    boost::asio::co_spawn(
        pool,
        [](CancellationToken t, std::atomic<int>& woken) -> Task<void> {
          co_await t.cancelled();
          ++woken;
        }(root.child().child(), woken),
        boost::asio::detached);
  }
  std::thread canceller([&] { root.cancel(); });
  canceller.join();
  pool.join();  // returns only once every waiter has finished
  EXPECT_EQ(woken.load(), 16);
}

// Children are created on two threads while root is cancelled on a third. Each must end cancelled,
// whether it was registered before the cancel and reached by it, or created after and born
// cancelled. Fifty rounds vary the interleaving.
TEST(CancellationToken, ConcurrentChildrenAndCancelAllEndCancelled) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken root;
    std::vector<CancellationToken> made[2];
    std::thread a([&] {
      for (int i = 0; i < 50; ++i) made[0].push_back(root.child());
    });
    std::thread b([&] {
      for (int i = 0; i < 50; ++i) made[1].push_back(root.child().child());
    });
    root.cancel();
    a.join();
    b.join();
    for (auto& list : made)
      for (auto& t : list) EXPECT_TRUE(t.is_cancelled());
  }
}

TEST(CancellationToken, CancelledCanBeRacedWithAsioOperations) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  CancellationToken token;
  // The timer wins; the token's wait is cancelled cleanly and leaves nothing registered.
  auto r = test::run(io, [](CancellationToken t) -> Task<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    // `||` resumes with the index of whichever operation finishes first and cancels the other, so
    // the token's wait must honour Asio's per-operation cancellation.
    auto v = co_await (t.cancelled() || timer.async_wait(boost::asio::use_awaitable));
    co_return static_cast<int>(v.index());
  }(token));
  EXPECT_EQ(r, 1);
  // The token wins.
  token.cancel();
  r = test::run(io, [](CancellationToken t) -> Task<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    auto v = co_await (t.cancelled() || timer.async_wait(boost::asio::use_awaitable));
    co_return static_cast<int>(v.index());
  }(token));
  EXPECT_EQ(r, 0);
}

// Permits do not accumulate: two notify calls with no waiter store one permit, which can be taken
// once. notified() then completes at once on a stored permit, while a second waiter parks until
// the next notify.
TEST(Notify, TwoNotificationsWithNoWaiterLeaveOnePermit) {
  runtime::Notify notify;
  notify.notify();
  notify.notify();
  EXPECT_TRUE(notify.try_take());
  EXPECT_FALSE(notify.try_take());

  boost::asio::io_context io;
  notify.notify();
  notify.notify();
  test::run(io, notify.notified());  // completes at once
  bool second = false;
  boost::asio::co_spawn(io, notify.notified(), [&](std::exception_ptr) { second = true; });
  test::settle(io);
  EXPECT_FALSE(second);
  notify.notify();
  test::settle(io);
  EXPECT_TRUE(second);
}

// A plain thread (no Asio) notifies; the waiter resumes on its own executor.
TEST(Notify, NotifiedFromANonAsioThreadResumesOnTheWaitersExecutor) {
  // The notifier thread starts inside the coroutine, so its notify calls may come before or after
  // the wait parks. Either way the single wait completes and resumes on the io_context's thread.
  // The notifier holds its own shared_ptr copy of the Notify.
  boost::asio::io_context io;
  auto notify = std::make_shared<runtime::Notify>();
  const auto io_thread = std::this_thread::get_id();
  std::thread::id resumed_on;
  int rounds = 0;
  std::thread notifier;
  test::run(io, [](std::shared_ptr<runtime::Notify> n, std::thread& notifier, std::thread::id& resumed_on,
                   int& rounds) -> Task<void> {
    notifier = std::thread([n] {
      for (int i = 0; i < 1000; ++i) n->notify();
    });
    // Every wait completes once the notifier has run; it never hangs.
    co_await n->notified();
    resumed_on = std::this_thread::get_id();
    ++rounds;
  }(notify, notifier, resumed_on, rounds));
  notifier.join();
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(resumed_on, io_thread);
}

}  // namespace

namespace {

// Sets the pointed-to flag on destruction, which shows when a coroutine's frame has been torn
// down.
struct SetOnDestroy {
  bool* flag;
  ~SetOnDestroy() { *flag = true; }
};

// A task parked on a primitive when its io_context goes away is destroyed
// with it (its locals run their destructors), as with Asio's own operations.
TEST(Shutdown, TasksParkedOnPrimitivesAreDestroyedWithTheirContext) {
  // The channel's sender and the parent token are created outside the io_context's scope, so the
  // effects of destroying the parked tasks can be checked afterwards.
  auto [tx, rx] = runtime::channel<int>(1);
  runtime::CancellationToken token;
  bool recv_destroyed = false, token_destroyed = false;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, [](runtime::Receiver<int> rx, bool* d) -> runtime::Task<void> {
      SetOnDestroy guard{d};
      co_await rx.recv();
    }(std::move(rx), &recv_destroyed), boost::asio::detached);
    boost::asio::co_spawn(io, [](runtime::CancellationToken t, bool* d) -> runtime::Task<void> {
      SetOnDestroy guard{d};
      co_await t.cancelled();
    }(token.child(), &token_destroyed), boost::asio::detached);
    // Both tasks are now parked, and no frame is destroyed while their context is alive.
    test::settle(io);
    EXPECT_FALSE(recv_destroyed);
  }
  EXPECT_TRUE(recv_destroyed);
  EXPECT_TRUE(token_destroyed);
  EXPECT_TRUE(tx.is_closed());  // the receiver went with its task
  // The child token was destroyed with its task's frame and removed itself from the parent.
  EXPECT_EQ(token.child_count(), 0u);
  token.cancel();  // nothing left to wake
}

}  // namespace
