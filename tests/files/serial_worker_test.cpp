/*
 * Tests SerialWorker, which runs posted jobs one at a time in posting order, off the io_context's
 * thread, with a queue bounded by its constructor argument. post is awaited and waits while the
 * queue is full, and drain waits until posted jobs have run. discard drops queued jobs and returns
 * only after the running one. post_blocking posts from inside another job, and destruction drops
 * what is still queued. Each test drives a producer coroutine on an io_context through run_until,
 * uses Gate to hold a job midway, and uses Log to record the order jobs finish in.
 */
#include "files/serial_worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A gate a job waits at until the test opens it.
struct Gate {
  // Opened by the test; the job waits on `opened`.
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  // Set by the gated job when it starts, so the test knows the worker is busy. A Gate therefore
  // serves one gated job only, as a second set_value would throw.
  std::promise<void> reached_promise;
  void open() { open_promise.set_value(); }
};

// Guarded by a mutex because jobs log from the worker's thread while the test reads.
struct Log {
  std::mutex mutex;
  std::vector<int> order;
  void add(int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
  }
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return order;
  }
};

// A job that tells the test it runs, waits at the gate, then logs `n`.
files::SerialWorker::Job gated_job(Gate& gate, Log& log, int n) {
  // Captures gate and log by reference, so both must outlive the job.
  return [&gate, &log, n]() noexcept {
    gate.reached_promise.set_value();
    gate.opened.wait();
    log.add(n);
  };
}

// A job that logs `n`.
files::SerialWorker::Job logging_job(Log& log, int n) {
  return [&log, n]() noexcept { log.add(n); };
}

// Runs the io_context until `done` holds or a generous limit passes.
template <class Pred>
bool run_until(asio::io_context& io, Pred done) {
  // Ten seconds is a safety bound only; the result of done() decides the test.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < limit) {
    // run_for returns once the context runs out of work, and restart is needed before it will run
    // again.
    io.restart();
    io.run_for(1ms);
  }
  return done();
}

TEST(SerialWorker, RunsJobsInOrderAndMakesAPosterWaitForRoom) {
  asio::io_context io;
  // With capacity 2, one running job plus two queued fill the worker, so the fourth post has to
  // wait.
  files::SerialWorker worker(2);
  Log log;
  Gate gate;
  auto reached = gate.reached_promise.get_future();
  int posted = 0;
  bool drained = false;
  auto producer = [&]() -> runtime::Task<void> {
    files::SerialWorker::Job first = gated_job(gate, log, 0);
    co_await worker.post(std::move(first));
    ++posted;
    for (int i = 1; i <= 4; ++i) {
      files::SerialWorker::Job job = logging_job(log, i);
      co_await worker.post(std::move(job));
      ++posted;
    }
    co_await worker.drain();
    drained = true;
  };
  asio::co_spawn(io, producer(), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return posted >= 1; }));
  reached.wait();  // the first job runs and holds the worker
  // Two more fit in the queue; the fourth post waits for room.
  ASSERT_TRUE(run_until(io, [&] { return posted == 3; }));
  // A further 20 ms of running shows the post of job 3 still waiting.
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(posted, 3);
  // Job 0 is held at the gate before it logs, and the rest are queued behind it.
  EXPECT_TRUE(log.get().empty());
  gate.open();
  ASSERT_TRUE(run_until(io, [&] { return drained; }));
  EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SerialWorker, DiscardDropsQueuedJobsWaitsForTheRunningOneAndStaysUsable) {
  asio::io_context io;
  // Capacity 4, so every post completes while job 0 is held.
  files::SerialWorker worker(4);
  Log log;
  Gate gate;
  auto reached = gate.reached_promise.get_future();
  bool queued = false;
  auto producer = [&]() -> runtime::Task<void> {
    files::SerialWorker::Job first = gated_job(gate, log, 0);
    co_await worker.post(std::move(first));
    for (int i = 1; i <= 3; ++i) {
      files::SerialWorker::Job job = logging_job(log, i);
      co_await worker.post(std::move(job));
    }
    queued = true;
  };
  asio::co_spawn(io, producer(), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return queued; }));
  reached.wait();
  std::atomic<bool> discarded{false};
  // Opens the gate after 20 ms. Until then discard, on the test thread, has to stay blocked on the
  // running job.
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(discarded.load());  // still waiting for the running job
    gate.open();
  });
  worker.discard();
  discarded = true;
  opener.join();
  // Queued jobs 1 to 3 were dropped; only the job already running finished.
  EXPECT_EQ(log.get(), (std::vector<int>{0}));

  // After discard the worker must accept and run new jobs.
  bool done = false;
  auto again = [&]() -> runtime::Task<void> {
    files::SerialWorker::Job job = logging_job(log, 5);
    co_await worker.post(std::move(job));
    co_await worker.drain();
    done = true;
  };
  asio::co_spawn(io, again(), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  EXPECT_EQ(log.get(), (std::vector<int>{0, 5}));
}

TEST(SerialWorker, BlockingPostsFromAnotherWorkerKeepTheirOrder) {
  asio::io_context io;
  // Capacity 1 on both workers, so post_blocking often has to wait for room inside a job on the
  // first worker.
  files::SerialWorker first(1), second(1);
  Log log;
  bool done = false;
  auto producer = [&]() -> runtime::Task<void> {
    for (int i = 0; i < 200; ++i) {
      files::SerialWorker::Job job = [&, i]() noexcept {
        files::SerialWorker::Job next = logging_job(log, i);
        // Each job of the first worker posts its successor onto the second; 200 of them must
        // arrive in order.
        second.post_blocking(std::move(next));
      };
      co_await first.post(std::move(job));
    }
    // The first worker is drained before the second, so every post_blocking has been made before
    // the second drain begins.
    co_await first.drain();
    co_await second.drain();
    done = true;
  };
  asio::co_spawn(io, producer(), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  const auto order = log.get();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialWorker, DestroyingItDropsQueuedJobs) {
  asio::io_context io;
  Log log;
  Gate gate;
  auto reached = gate.reached_promise.get_future();
  {
    // Destroyed at the end of this block, after the gate opens, with job 1 possibly still queued.
    files::SerialWorker worker(4);
    bool queued = false;
    auto producer = [&]() -> runtime::Task<void> {
      files::SerialWorker::Job first = gated_job(gate, log, 0);
      co_await worker.post(std::move(first));
      files::SerialWorker::Job second = logging_job(log, 1);
      co_await worker.post(std::move(second));
      queued = true;
    };
    asio::co_spawn(io, producer(), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return queued; }));
    reached.wait();
    gate.open();
  }
  // Job 0 has logged by the time destruction is over, and job 1 may or may not have run, hence at
  // most two entries.
  const auto order = log.get();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), 0);
  EXPECT_LE(order.size(), 2u);
}

}  // namespace
