// Costs of the runtime's primitives, each beside its nearest equivalent
// measured in the same run: a round trip between two tasks over two bounded
// channels (against asio::experimental::channel), a select over four ready
// channels (against a plain receive from one), and a Notify wake across
// threads (against a condition variable's).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "report.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using runtime::Task;

void BM_ChannelRoundTrip(benchmark::State& state) {
  asio::io_context io;
  // Capacity 1 on each channel: at most one value is in flight in each direction, so every send
  // completes before its receiver runs.
  auto [ping_tx, ping_rx] = runtime::channel<int>(1);
  auto [pong_tx, pong_rx] = runtime::channel<int>(1);
  // The echo task keeps forwarding until recv yields no value. io.run below returns only when both
  // tasks have finished, so this loop must end after the driver's last iteration.
  asio::co_spawn(
      io,
      [](runtime::Receiver<int> in, runtime::Sender<int> out) -> Task<void> {
        while (auto v = co_await in.recv()) co_await out.send(*v);
      }(std::move(ping_rx), std::move(pong_tx)),
      asio::detached);
  // The driver loop runs one full round trip per iteration: it sends 1 on ping, the echo task
  // forwards it to pong, and the driver waits for it to come back. DoNotOptimize keeps the
  // received value from being discarded. The driver holds the only ping sender by value, so that
  // sender is released when the driver's frame ends after the last iteration.
  asio::co_spawn(
      io,
      [](benchmark::State& state, runtime::Sender<int> out, runtime::Receiver<int>& in) -> Task<void> {
        for (auto _ : state) {
          co_await out.send(1);
          benchmark::DoNotOptimize(co_await in.recv());
        }
      }(state, std::move(ping_tx), pong_rx),
      asio::detached);
  // pong_rx is lent to the driver by reference. That is only sound because it lives in this
  // function's scope until after io.run has returned.
  io.run();
  // Setting items to iterations makes the report show round trips per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelRoundTrip);

// The same ping-pong shape over two Asio channels of capacity 1. Both channels live in this
// function and the tasks borrow them by reference.
void BM_AsioChannelRoundTrip(benchmark::State& state) {
  using Chan = asio::experimental::channel<void(boost::system::error_code, int)>;
  asio::io_context io;
  Chan ping(io, 1), pong(io, 1);
  asio::co_spawn(
      io,
      [](Chan& in, Chan& out) -> Task<void> {
        for (;;) {
          boost::system::error_code ec;
          // redirect_error turns the channel's close into an error code rather than an exception,
          // so the echo task can co_return cleanly.
          int v = co_await in.async_receive(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          co_await out.async_send(boost::system::error_code{}, v, asio::use_awaitable);
        }
      }(ping, pong),
      asio::detached);
  asio::co_spawn(
      io,
      [](benchmark::State& state, Chan& out, Chan& in) -> Task<void> {
        for (auto _ : state) {
          co_await out.async_send(boost::system::error_code{}, 1, asio::use_awaitable);
          benchmark::DoNotOptimize(co_await in.async_receive(asio::use_awaitable));
        }
        // Closing ping completes the echo's pending receive with an error, which ends that task.
        // Without it io.run would never return.
        out.close();
      }(state, ping, pong),
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsioChannelRoundTrip);

// One select and one take per iteration over four channels kept full.
void BM_SelectFourReady(benchmark::State& state) {
  asio::io_context io;
  // A fixed seed of 1 gives select the same sequence of choices among ready channels on every run.
  auto random = runtime::seeded_random(1);
  std::vector<runtime::Sender<int>> txs;
  std::vector<runtime::Receiver<int>> rxs;
  for (int i = 0; i < 4; ++i) {
    auto [tx, rx] = runtime::channel<int>(4);
    // Each channel, with capacity 4, is filled until try_send refuses, so all four start ready.
    while (tx.try_send(0)) {
    }
    txs.push_back(std::move(tx));
    rxs.push_back(std::move(rx));
  }
  asio::co_spawn(
      io,
      [](benchmark::State& state, runtime::RandomSource& random, std::vector<runtime::Sender<int>>& txs,
         std::vector<runtime::Receiver<int>>& rxs) -> Task<void> {
        for (auto _ : state) {
          // With all four receivers ready, select returns the index that random picks. try_recv
          // then takes one value and try_send puts one back, keeping every channel full for the
          // next iteration.
          std::size_t i = co_await runtime::select(random, rxs[0], rxs[1], rxs[2], rxs[3]);
          (void)rxs[i].try_recv();
          (void)txs[i].try_send(0);
        }
      }(state, *random, txs, rxs),
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectFourReady);

// Reference: one receive and one refill per iteration from one full channel.
void BM_ReceiveOneReady(benchmark::State& state) {
  asio::io_context io;
  // Same capacity and the same refill as the select benchmark, so the ratio isolates the cost of
  // select itself.
  auto [tx, rx] = runtime::channel<int>(4);
  while (tx.try_send(0)) {
  }
  asio::co_spawn(
      io,
      [](benchmark::State& state, runtime::Sender<int>& tx, runtime::Receiver<int>& rx) -> Task<void> {
        for (auto _ : state) {
          // The channel is full, so this recv completes without waiting.
          benchmark::DoNotOptimize(co_await rx.recv());
          (void)tx.try_send(0);
        }
      }(state, tx, rx),
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveOneReady);

// A waiter on the io_context thread woken by a plain thread, one wake per
// iteration, the notifier waiting for each acknowledgement.
void BM_NotifyAcrossThreads(benchmark::State& state) {
  asio::io_context io;
  runtime::Notify wake, ack;
  std::atomic<bool> stop{false};
  // The waiter lives on the io_context thread. Each wake is answered with one ack until stop is
  // seen.
  asio::co_spawn(
      io,
      [](runtime::Notify& wake, runtime::Notify& ack, std::atomic<bool>& stop) -> Task<void> {
        for (;;) {
          co_await wake.notified();
          // stop is checked after each wake, so the final wake from the main thread ends the task
          // instead of sending an ack that nobody awaits.
          if (stop) co_return;
          ack.notify();
        }
      }(wake, ack, stop),
      asio::detached);
  std::thread runner([&] { io.run(); });
  // The main thread waits for each ack on its own io_context. run returns once the spawned
  // ack.notified() has completed.
  asio::io_context here;
  for (auto _ : state) {
    wake.notify();
    asio::co_spawn(here, ack.notified(), asio::detached);
    // An io_context whose run has returned must be restarted before it can run again; without this
    // the second iteration would return at once.
    here.restart();
    here.run();
  }
  // stop must be set before the final wake. Otherwise the waiter could ack and wait again, and
  // runner.join would never return.
  stop = true;
  wake.notify();
  runner.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyAcrossThreads);

// Reference: the same wake and acknowledgement between two plain threads
// through a condition variable.
void BM_ConditionVariableAcrossThreads(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  // Counters rather than a flag let each side's predicate tell its own condition apart, since both
  // sides wait on one condition variable and wake it with notify_all. The predicates also absorb
  // spurious wakeups.
  std::uint64_t wakes = 0, acks = 0;
  bool stop = false;
  std::thread runner([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || wakes != acks; });
      if (stop) return;
      acks = wakes;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    ++wakes;
    changed.notify_all();
    // The main thread waits under the same lock until the runner has copied wakes into acks.
    changed.wait(lock, [&] { return acks == wakes; });
  }
  {
    // stop is written under the mutex, so the runner cannot check its predicate, miss the change
    // and then sleep for good.
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  runner.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionVariableAcrossThreads);

}  // namespace

// Every benchmark runs once through bench::run_all. Each print_ratio then pairs a runtime
// benchmark with its reference by its registered name, with an AtMost bound of 1.5 or 3.0.
// Renaming a benchmark needs its string here changed too.
int main(int argc, char** argv) {
  const auto runs = bench::run_all(argc, argv);
  bench::print_ratio(runs, "channel round trip", "BM_ChannelRoundTrip", "BM_AsioChannelRoundTrip", "Asio's channel",
                     bench::AtMost{1.5});
  bench::print_ratio(runs, "select over four ready channels", "BM_SelectFourReady", "BM_ReceiveOneReady", "one receive",
                     bench::AtMost{3.0});
  bench::print_ratio(runs, "Notify wake across threads", "BM_NotifyAcrossThreads", "BM_ConditionVariableAcrossThreads",
                     "condition variable", bench::AtMost{3.0});
}
