// Tasks on a multi-threaded runtime whose waits complete on other threads:
// work raced against cancellation with `||`, where both sides finish at about
// the same time, and waits that complete while their runtime shuts down.
// `make tsan` runs these with many rounds (WF_STRESS_ROUNDS); `make test`
// runs a short form.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace {

using runtime::Task;

int stress_rounds(int fallback) {
  if (const char* v = std::getenv("WF_STRESS_ROUNDS")) {
    int n = std::atoi(v);
    if (n > 0) return n;
  }
  return fallback;
}

// One round's two sides, each finished from a thread of its own.
Task<int> race_once(runtime::Receiver<int> rx, runtime::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (rx.recv() || token.cancelled());
  co_return static_cast<int>(r.index());
}

// The shape of a transfer's receive: a loop of `work || cancelled`, the work
// finishing on a worker thread while another thread cancels.
TEST(RuntimeRace, WorkRacedAgainstCancellationFinishingOnOtherThreads) {
  const int rounds = stress_rounds(200);
  boost::asio::thread_pool runtime_threads(4);
  boost::asio::thread_pool firers(2);
  runtime::JoinSet<int> set;
  for (int i = 0; i < rounds; ++i) {
    auto [tx, rx] = runtime::channel<int>(1);
    runtime::CancellationToken token;
    set.spawn(runtime_threads.get_executor(), race_once(std::move(rx), token));
    // Either side may win; both finishing together is the point.
    boost::asio::post(firers, [tx = std::move(tx)]() mutable { (void)tx.try_send(1); });
    boost::asio::post(firers, [token] { token.cancel(); });
  }
  boost::asio::io_context io;
  int joined = 0;
  std::atomic<bool> done{false};
  runtime::spawn(io.get_executor(), [](runtime::JoinSet<int>& set, int& joined, std::atomic<bool>& done) -> Task<void> {
    while (auto r = co_await set.join_next()) {
      EXPECT_TRUE(r->has_value());
      ++joined;
    }
    done = true;
  }(set, joined, done));
  io.run();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(joined, rounds);
  firers.join();
  runtime_threads.join();
}

// A blocking job that finishes while the runtime that waits for it is being
// destroyed: the completion either reaches the runtime before it shuts down
// (and is dropped with it) or finds it gone, never a freed executor.
TEST(RuntimeRace, CompletionRacingTheRuntimesDestruction) {
  const int rounds = stress_rounds(200);
  runtime::BlockingPool pool(1);
  for (int i = 0; i < rounds; ++i) {
    auto io = std::make_unique<boost::asio::io_context>();
    // Shared with the job, which may still be returning after the round ends.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    runtime::spawn(io->get_executor(), [](runtime::BlockingPool& pool, std::shared_ptr<std::atomic<bool>> started,
                                          std::shared_ptr<std::atomic<bool>> release) -> Task<void> {
      auto job = [started, release] {
        *started = true;
        while (!release->load()) std::this_thread::yield();
      };
      (void)co_await runtime::spawn_blocking(pool, std::move(job));
    }(pool, started, release));
    while (!started->load()) io->poll();
    *release = true;
    io.reset();
  }
}

}  // namespace
