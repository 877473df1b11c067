// JoinSet, spawn and the blocking pool.
#include <atomic>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/await_safety.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "support.hpp"

namespace {

using runtime::JoinError;
using runtime::Task;

TEST(JoinSet, CollectsResultsAndExceptionsAsTheyFinish) {
  boost::asio::io_context io;
  runtime::JoinSet<int> set;
  auto [tx, rx] = runtime::oneshot<int>();
  set.spawn(io.get_executor(), [](runtime::OneshotReceiver<int> rx) -> Task<int> {
    co_return *co_await rx.recv();
  }(std::move(rx)));
  set.spawn(io.get_executor(), []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  EXPECT_EQ(set.size(), 2u);

  auto first = test::run(io, set.join_next());
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().kind, JoinError::Kind::Exception);
  EXPECT_FALSE(set.try_join_next().has_value());  // the other one waits

  tx.send(7);
  auto second = test::run(io, set.join_next());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, 7);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(test::run(io, set.join_next()).has_value());
}

TEST(JoinSet, VoidTasksOnAThreadPool) {
  boost::asio::thread_pool pool(4);
  runtime::JoinSet<> set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i)
    set.spawn(pool.get_executor(), [](std::atomic<int>& ran) -> Task<void> {
      ++ran;
      co_return;
    }(ran));
  boost::asio::io_context io;
  int joined = test::run(io, [](runtime::JoinSet<>& set) -> Task<int> {
    int n = 0;
    while (auto r = co_await set.join_next()) {
      EXPECT_TRUE(r->has_value());
      ++n;
    }
    co_return n;
  }(set));
  EXPECT_EQ(joined, 100);
  EXPECT_EQ(ran.load(), 100);
  pool.join();
}

TEST(SpawnBlocking, ReturnsTheResultOrTheException) {
  boost::asio::io_context io;
  runtime::BlockingPool pool(2);
  auto r = test::run(io, runtime::spawn_blocking(pool, [] { return std::this_thread::get_id(); }));
  ASSERT_TRUE(r);
  EXPECT_NE(*r, std::this_thread::get_id());

  auto e = test::run(io, runtime::spawn_blocking(pool, []() -> int { throw std::runtime_error("disk"); }));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, JoinError::Kind::Exception);
  EXPECT_THROW(std::rethrow_exception(e.error().exception), std::runtime_error);

  auto v = test::run(io, runtime::spawn_blocking(pool, [] {}));
  EXPECT_TRUE(v);
}

TEST(SpawnBlocking, AJobThatNeverRunsEndsAbnormallyInsteadOfHanging) {
  boost::asio::io_context io;
  runtime::BlockingPool pool(1);
  std::promise<void> started, release;
  auto release_f = release.get_future();
  // Occupies the only thread.
  std::optional<runtime::Joined<int>> first;
  boost::asio::co_spawn(io, runtime::spawn_blocking(pool, [&] {
    started.set_value();
    release_f.wait();
    return 1;
  }), [&](std::exception_ptr, runtime::Joined<int> r) { first = std::move(r); });
  test::settle(io);
  started.get_future().wait();
  // Queued behind it, then the pool stops.
  std::optional<runtime::Joined<int>> queued;
  boost::asio::co_spawn(io, runtime::spawn_blocking(pool, [] { return 2; }),
                        [&](std::exception_ptr, runtime::Joined<int> r) { queued = std::move(r); });
  test::settle(io);
  std::thread stopper([&] { pool.stop(); });
  while (!queued) io.run_one();
  ASSERT_FALSE(*queued);
  EXPECT_EQ(queued->error().kind, JoinError::Kind::NeverRan);
  release.set_value();  // the running job still finishes normally
  while (!first) io.run_one();
  EXPECT_EQ(first->value(), 1);
  stopper.join();

  // Submitted after the stop: ends at once.
  auto late = test::run(io, runtime::spawn_blocking(pool, [] { return 3; }));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, JoinError::Kind::NeverRan);
}

// Values that live across an await are each destroyed exactly once when
// they reach it through the helpers g++ 12 needs: an aggregate made by
// runtime::made, and a blocking job given as a function and its arguments.
struct Counted {
  // Copies are made and destroyed on the pool's thread as well.
  static inline std::atomic<int> live{0};
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  Counted(const Counted& other) : text(other.text) { ++live; }
  Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++live; }
  ~Counted() { --live; }
};
struct Request {
  Counted counted;
  std::string label;
};

Task<std::string> take(Request request) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return request.counted.text + request.label;
}

std::string joined_texts(Counted counted, std::string tail) { return counted.text + tail; }

TEST(AwaitSafety, ValuesMadeForAnAwaitAreDestroyedOnce) {
  Counted::live.store(0);
  std::string result;
  {
    boost::asio::io_context io;
    runtime::BlockingPool pool(1);
    auto task = [](runtime::BlockingPool& pool) -> Task<std::string> {
      Counted counted(std::string(40, 'a'));
      std::string label(40, 'b');
      auto sent = co_await take(runtime::made<Request>(counted, std::move(label)));
      auto ran = co_await runtime::spawn_blocking(pool, joined_texts, counted, std::string(40, 'c'));
      co_return sent + (ran ? *ran : std::string("never ran"));
    };
    result = test::run(io, task(pool));
    // The pool's thread may still be letting go of the job's own copy of
    // the arguments; the pool is joined before they are counted.
  }
  EXPECT_EQ(result, std::string(40, 'a') + std::string(40, 'b') + std::string(40, 'a') + std::string(40, 'c'));
  EXPECT_EQ(Counted::live.load(), 0);
}

}  // namespace
