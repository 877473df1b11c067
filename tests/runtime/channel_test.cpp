// Channel, Oneshot, Watch and Broadcast.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/send_unless_cancelled.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "support.hpp"

namespace {

using runtime::RecvFailure;
using runtime::SendFailure;
using runtime::Task;

// With capacity 2 the third try_send fails as Full and returns the moved-in value in its error, so
// nothing is lost. Freeing one slot lets it through, and values come out in send order.
TEST(Channel, TrySendReportsFullAndGivesTheValueBack) {
  auto [tx, rx] = runtime::channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  auto r = tx.try_send("c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendFailure::Full);
  EXPECT_EQ(r.error().value, "c");
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_TRUE(tx.try_send("c"));
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().value(), "c");
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Empty);
}

// Copies of a Sender each count. Dropping one leaves the channel open, and the channel reports
// Closed only after the last is gone and the queue is empty.
TEST(Channel, ClosedOnlyAfterTheQueueDrainsWhenTheLastSenderGoes) {
  auto [tx, rx] = runtime::channel<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  { auto gone = std::move(tx2); }  // last sender
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);

  boost::asio::io_context io;
  // On a closed, drained channel recv yields nullopt and ready yields false.
  EXPECT_EQ(test::run(io, rx.recv()), std::nullopt);
  EXPECT_FALSE(test::run(io, rx.ready()));
}

// A move-only payload shows that a refused send hands back the same object. The capacity-1 queue
// is full, so the spawned send must wait.
TEST(Channel, DroppingTheReceiverMakesSendsFail) {
  boost::asio::io_context io;
  auto [tx, rx] = runtime::channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  // A sender waiting for room learns of the close.
  bool sent = true;
  // "sent" starts true, so the test can only pass if the completion sets it to false.
  boost::asio::co_spawn(io, tx.send(std::make_unique<int>(2)), [&](std::exception_ptr, bool ok) { sent = ok; });
  test::settle(io);
  { auto gone = std::move(rx); }
  test::settle(io);
  EXPECT_FALSE(sent);
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendFailure::Closed);
  EXPECT_EQ(*r.error().value, 3);
}

// Closing from the receiving side refuses new sends at once but leaves queued values readable;
// Closed follows once they are drained.
TEST(Channel, CloseRefusesSendsButLeavesQueuedValues) {
  auto [tx, rx] = runtime::channel<int>(4);
  ASSERT_TRUE(tx.try_send(7));
  rx.close();
  EXPECT_EQ(tx.try_send(8).error().reason, SendFailure::Closed);
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);
}

TEST(Channel, SendWaitsForRoom) {
  boost::asio::io_context io;
  auto [tx, rx] = runtime::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  bool sent = false;
  // The queue is full, so this send suspends until try_recv below frees the slot.
  boost::asio::co_spawn(io, tx.send(2), [&](std::exception_ptr, bool ok) { sent = ok; });
  test::settle(io);
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.try_recv().value(), 1);
  test::settle(io);
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_recv().value(), 2);
}

// ready() completes once a value arrives but leaves it queued for try_recv.
TEST(Channel, ReadyConsumesNothing) {
  boost::asio::io_context io;
  auto [tx, rx] = runtime::channel<int>(1);
  bool ready = false;
  boost::asio::co_spawn(io, rx.ready(), [&](std::exception_ptr, bool r) { ready = r; });
  test::settle(io);
  EXPECT_FALSE(ready);
  ASSERT_TRUE(tx.try_send(5));
  test::settle(io);
  EXPECT_TRUE(ready);
  EXPECT_EQ(rx.try_recv().value(), 5);
}

// Racing a send against a token: room wins, the token wins, a closed
// channel ends the wait at once, and room that appears later wins too.
TEST(Channel, SendUnlessCancelled) {
  using runtime::SendOutcome;
  boost::asio::io_context io;
  auto [tx, rx] = runtime::channel<int>(1);
  runtime::CancellationToken token;
  // An empty slot lets the first send finish as Sent without waiting.
  EXPECT_EQ(test::run(io, runtime::send_unless_cancelled(tx, 1, token)), SendOutcome::Sent);

  std::optional<SendOutcome> waiting;
  boost::asio::co_spawn(io, runtime::send_unless_cancelled(tx, 2, token),
                        [&](std::exception_ptr, SendOutcome o) { waiting = o; });
  test::settle(io);
  EXPECT_FALSE(waiting);  // full: it waits
  EXPECT_EQ(rx.try_recv().value(), 1);
  test::settle(io);
  EXPECT_EQ(waiting, SendOutcome::Sent);

  waiting.reset();
  boost::asio::co_spawn(io, runtime::send_unless_cancelled(tx, 3, token),
                        [&](std::exception_ptr, SendOutcome o) { waiting = o; });
  test::settle(io);
  EXPECT_FALSE(waiting);
  // Cancelling while parked drops the value 3; it is never queued.
  token.cancel();
  test::settle(io);
  EXPECT_EQ(waiting, SendOutcome::Cancelled);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Empty);  // 3 was dropped

  // This token is never cancelled, so the Closed outcome can only come from the closed channel.
  runtime::CancellationToken quiet;
  rx.close();
  EXPECT_EQ(test::run(io, runtime::send_unless_cancelled(tx, 4, quiet)), SendOutcome::Closed);
}

// Many senders on several threads, one receiver: everything arrives once,
// in order per sender.
constexpr int kSenders = 4, kEach = 5000;
// Four senders on four pool threads share a capacity-8 queue, which forces them to wait for room.
// next[s] holds the index expected next from sender s, so any loss, duplicate or reordering within
// a sender fails.
TEST(Channel, ManyProducersAcrossThreads) {
  boost::asio::thread_pool pool(4);
  auto [tx, rx] = runtime::channel<std::pair<int, int>>(8);
  for (int s = 0; s < kSenders; ++s) {
    boost::asio::co_spawn(
        pool,
        [](runtime::Sender<std::pair<int, int>> tx, int s) -> Task<void> {
          for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send({s, i}));
        }(tx, s),
        boost::asio::detached);
  }
  { auto gone = std::move(tx); }
  boost::asio::io_context io;
  // The receiver runs on this thread's io_context while the senders run on the pool.
  auto next = test::run(io, [](runtime::Receiver<std::pair<int, int>>& rx) -> Task<std::vector<int>> {
    std::vector<int> next(kSenders, 0);
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, next[v->first]);
      next[v->first] = v->second + 1;
    }
    co_return next;
  }(rx));
  for (int n : next) EXPECT_EQ(n, kEach);
  // pool.join() waits for the sender coroutines before the channel objects are destroyed.
  pool.join();
}

// A oneshot takes one value: the second send fails and the receiver gets 42.
TEST(Oneshot, DeliversTheValue) {
  boost::asio::io_context io;
  auto [tx, rx] = runtime::oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Empty);
  EXPECT_TRUE(tx.send(42));
  EXPECT_FALSE(tx.send(43));
  EXPECT_EQ(test::run(io, rx.recv()), 42);
}

TEST(Oneshot, ReceiverLearnsTheSenderWasDroppedUnanswered) {
  boost::asio::io_context io;
  auto [tx, rx] = runtime::oneshot<int>();
  // The outer optional means the recv finished; the inner one is its result, so nullopt inside
  // tells apart "ended without a value" from "still waiting".
  std::optional<std::optional<int>> got;
  boost::asio::co_spawn(io, rx.recv(), [&](std::exception_ptr, std::optional<int> v) { got = v; });
  test::settle(io);
  EXPECT_FALSE(got);
  { auto gone = std::move(tx); }
  test::settle(io);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Closed);
}

// With the receiver gone, the sender reports closed and send returns false.
TEST(Oneshot, SendFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = runtime::oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

// Versions start at 0, and send_replace returns the previous value. borrow() leaves the version
// unseen, while borrow_and_update() marks it seen. A modifier returning false does not bump the
// version.
TEST(Watch, VersionsAndSeenState) {
  boost::asio::io_context io;
  auto [tx, rx] = runtime::watch<int>(10);
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), 10);

  EXPECT_EQ(tx.send_replace(11), 10);
  EXPECT_EQ(rx.version(), 1u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.borrow().has_changed());
  EXPECT_TRUE(rx.has_changed());  // borrow() does not mark seen
  {
    auto ref = rx.borrow_and_update();
    EXPECT_EQ(*ref, 11);
    EXPECT_TRUE(ref.has_changed());
  }
  EXPECT_FALSE(rx.has_changed());

  // An unmodified value is not a new version.
  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
  EXPECT_EQ(rx.version(), 1u);
  EXPECT_TRUE(tx.send_if_modified([](int& v) {
    v = 12;
    return true;
  }));
  EXPECT_EQ(rx.version(), 2u);

  // A new subscriber has seen the current version; a copy keeps its own.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  auto copy = rx;
  // rx had not seen version 2, so changed() completes at once and marks it seen for rx only. The
  // copy keeps its own unseen state, and receiver_count counts rx, late and copy.
  EXPECT_TRUE(test::run(io, rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, ChangedWakesAWaiterAndReportsTheSenderGone) {
  boost::asio::io_context io;
  auto [tx, rx] = runtime::watch<std::string>("starting");
  std::vector<std::string> seen;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [](runtime::WatchReceiver<std::string> rx, std::vector<std::string>& seen) -> Task<void> {
        while (co_await rx.changed()) seen.push_back(rx.borrow().get());
      }(rx, seen),
      [&](std::exception_ptr) { ended = true; });
  test::settle(io);
  tx.send_replace("ready");
  test::settle(io);
  // The sender is dropped right after "error" is sent. The waiter still reads that value before
  // changed() reports the sender gone and ends the loop.
  tx.send_replace("error");
  { auto gone = std::move(tx); }
  test::settle(io);
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "error"}));
}

TEST(Broadcast, EveryReceiverSeesEveryValue) {
  auto [tx, rx1] = runtime::broadcast<int>(4);
  auto rx2 = tx.subscribe();
  // send returns the number of receivers reached, here 2. Each receiver keeps its own read
  // position, and a late subscriber starts after values already sent.
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(rx1.try_recv().value(), 1);
  EXPECT_EQ(rx1.try_recv().value(), 2);
  EXPECT_EQ(rx1.try_recv().error().status, runtime::BroadcastStatus::Empty);
  EXPECT_EQ(rx2.try_recv().value(), 1);
  auto late = tx.subscribe();  // sees only what comes after
  EXPECT_EQ(late.try_recv().error().status, runtime::BroadcastStatus::Empty);
}

// Capacity 3 with eight sends keeps only 5, 6 and 7. The first try_recv reports Lagged with 8 - 3
// = 5 skipped, then resumes at the oldest value kept.
TEST(Broadcast, ASlowReceiverIsToldHowManyItMissed) {
  auto [tx, rx] = runtime::broadcast<int>(3);
  for (int i = 0; i < 8; ++i) tx.send(i);
  auto r = rx.try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, runtime::BroadcastStatus::Lagged);
  EXPECT_EQ(r.error().skipped, 5u);
  EXPECT_EQ(rx.try_recv().value(), 5);
  EXPECT_EQ(rx.try_recv().value(), 6);
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error().status, runtime::BroadcastStatus::Empty);
}

TEST(Broadcast, ClosedOnceSendersAreGoneAndAllIsRead) {
  boost::asio::io_context io;
  auto [tx, rx] = runtime::broadcast<int>(2);
  tx.send(1);
  { auto gone = std::move(tx); }
  // A value sent before the last sender left is still delivered; only the next recv reports
  // Closed.
  EXPECT_EQ(test::run(io, rx.recv()).value(), 1);
  EXPECT_EQ(test::run(io, rx.recv()).error().status, runtime::BroadcastStatus::Closed);
}

}  // namespace
