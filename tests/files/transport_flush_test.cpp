// The file channel on loopback, both ends real, with a flush that the test
// controls: when files count as complete, and what a slow, failed or stuck
// flush does.
#include "transport_fixture.hpp"

namespace transport_test {
namespace {

// The real sender and receiver with a flush that the test controls. Each flush
// is recorded; a held flush waits until the test lets it go (or 20 s pass, so
// a receive that cannot go on without it still ends).
class Flushes : public Serve {
 protected:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::size_t> started;   // flushes called
    std::set<std::size_t> finished;  // flushes returned
    bool released = false;
  };

  // Runs one transfer of `selection`; `flush` replaces fdatasync (after which
  // the real one runs too). `on_ready` sees the shared state first.
  void transfer(std::shared_ptr<const files::OutgoingSelection> selection, std::function<void(std::size_t)> flush,
                std::function<void()> on_ready = {}) {
    auto both = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto args = co_await serve_then_receive_args(selection, served);
      args.pool = &pool;  // blocking work off the test's one io thread, as in the program
      args.flush_file = [&, flush](int fd, std::size_t index) {
        {
          std::lock_guard lock(gate.mutex);
          gate.started.insert(index);
        }
        gate.changed.notify_all();
        flush(index);
        const bool ok = ::fdatasync(fd) == 0;
        {
          std::lock_guard lock(gate.mutex);
          gate.finished.insert(index);
        }
        gate.changed.notify_all();
        return ok;
      };
      asio::co_spawn(ex, files::transport::run_receive_task(std::move(args)), asio::detached);
      auto ev = co_await events_rx.recv();
      auto& ready = std::get<TransferEvent::ReceiveReady>(ev->value);
      received = ready.receive;
      if (on_ready) on_ready();
      ready.reply.send(255);
      auto end = co_await events_rx.recv();
      ended_result = std::get<TransferEvent::ReceiveEnded>(end->value).result;
      std::lock_guard lock(gate.mutex);
      finished_at_end = gate.finished;
    };
    run(io, both());
  }

  // Runs one transfer of `selection` with `flush` in place of fdatasync; the
  // receive's result.
  std::uint8_t receive_flushing(std::shared_ptr<const files::OutgoingSelection> selection,
                                std::function<bool(int fd, std::size_t index)> flush) {
    auto both = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto args = co_await serve_then_receive_args(selection, served);
      args.pool = &pool;
      args.flush_file = flush;
      asio::co_spawn(ex, files::transport::run_receive_task(std::move(args)), asio::detached);
      co_await controller(255);
    };
    run(io, both());
    return ended_result;
  }

  // Blocks until `ready` holds for the gate, or 20 s pass; whether it held.
  bool wait_gate(const std::function<bool(const Gate&)>& ready) {
    std::unique_lock lock(gate.mutex);
    return gate.changed.wait_for(lock, 20s, [&] { return ready(gate); });
  }

  std::size_t index_of(const std::string& relative_path) const {
    const auto& entries = received->manifest().entries;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].relative_path == relative_path) return i;
    ADD_FAILURE() << relative_path;
    return 0;
  }

  Gate gate;
  std::uint8_t served = 0;
  std::set<std::size_t> finished_at_end;
  // Declared after what the flushes use: a receive lets its workers go on the
  // pool, where a flush let go of at the test's end may still be running, so
  // the pool stops (and joins them) first.
  runtime::BlockingPool pool{2};
};

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 11));
  return s;
}

// A flush that takes longer than the sender's send limit must not stop the
// receiver reading: the next file keeps arriving while the first is flushed,
// so the sender's sends keep completing and a slow receive still succeeds.
TEST_F(Flushes, ASlowFlushDoesNotStopTheNextFileArriving) {
  timeouts.channel.send = 5s;
  const std::string big = pattern(64u << 20, 3);  // far beyond what the sockets can buffer
  write_file(t / "tree/a.txt", "first");
  write_file(t / "tree/b.bin", big);
  auto selection = select({"tree"});
  std::size_t first = 0, second = 0;
  bool overlapped = false;
  transfer(
      selection,
      [&](std::size_t index) {
        // The first file's flush lasts until the second file is flushed, as
        // it is every 32 MiB while it arrives and once it is whole.
        if (index == first) overlapped = wait_gate([&](const Gate& g) { return g.started.contains(second); });
      },
      [&] {
        first = index_of("tree/a.txt");
        second = index_of("tree/b.bin");
      });
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(served, 255);
  EXPECT_EQ(ended_result, 255);
  ASSERT_TRUE(received);
  EXPECT_TRUE(read_staged(*received, "tree/b.bin") == big);  // no 64 MiB diff on failure
  EXPECT_EQ(read_staged(*received, "tree/a.txt"), "first");
}

// Many files are flushed side by side, yet a reader reaches the end of a file
// only after that file's flush returned, and the receive reports success only
// after every flush returned; every byte arrives as sent.
TEST_F(Flushes, FilesAreCompleteOnlyAfterTheirFlushAndTheReceiveAfterAll) {
  std::map<std::string, std::string> sent;
  for (int i = 0; i < 12; ++i) sent["tree/s" + std::to_string(i)] = pattern(1000 + i, i);
  sent["tree/m.bin"] = pattern(300'000, 99);  // several pieces
  sent["tree/z.txt"] = "";
  for (const auto& [rel, content] : sent) write_file(t / rel, content);
  auto selection = select({"tree"});

  std::mutex pasted_mutex;
  std::map<std::string, std::string> pasted;
  std::vector<std::string> read_before_flush;
  std::thread paster;
  std::size_t first = 0, last = 0;
  bool overlapped = false;
  transfer(
      selection,
      [&](std::size_t index) {
        // The first file's flush lasts until the last file's has begun: the
        // files after it did not wait for it.
        if (index == first) overlapped = wait_gate([&](const Gate& g) { return g.started.contains(last); });
      },
      [&] {
        const auto& entries = received->manifest().entries;
        while (entries[first].kind != protocol::EntryKind::File) ++first;
        last = *received->last_file_index();
        received->set_wait_slice(5ms);
        paster = std::thread([&, receive = received] {
          const auto& entries = receive->manifest().entries;
          std::uint8_t buf[files::FILE_CHUNK_SIZE];
          for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].kind != protocol::EntryKind::File) continue;
            if (!receive->wait_file(i)) return;
            std::string content;
            for (std::uint64_t off = 0;;) {
              auto n = receive->read_at(i, off, buf);
              if (!n) return;
              if (*n == 0) break;
              content.append(reinterpret_cast<char*>(buf), *n);
              off += *n;
            }
            std::lock_guard lock(pasted_mutex);
            {
              std::lock_guard g(gate.mutex);
              if (!gate.finished.contains(i)) read_before_flush.push_back(entries[i].relative_path);
            }
            pasted[entries[i].relative_path] = content;
          }
        });
      });
  paster.join();
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(served, 255);
  EXPECT_EQ(ended_result, 255);
  EXPECT_EQ(finished_at_end.size(), sent.size());
  EXPECT_TRUE(read_before_flush.empty()) << read_before_flush.front();
  EXPECT_EQ(pasted, sent);
  ASSERT_TRUE(received);
  for (const auto& [rel, content] : sent) EXPECT_EQ(read_staged(*received, rel), content) << rel;
}

// A failed flush fails the receive with Files, and the file is never
// complete.
TEST_F(Flushes, AFailedFlushFailsTheReceive) {
  write_file(t / "tree/a.txt", "first");
  write_file(t / "tree/b.txt", "second");
  EXPECT_EQ(receive_flushing(select({"tree"}), [](int, std::size_t) { return false; }),
            static_cast<std::uint8_t>(UserErrorKind::Files));
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->is_complete());
}

// A receive cancelled while a flush is stuck in the device ends and reports
// at once: nothing on the runtime's thread waits for the flush, which ends
// later on its own thread.
TEST_F(Flushes, ACancelledReceiveDoesNotWaitForAStuckFlush) {
  write_file(t / "tree/a.txt", "first");
  write_file(t / "tree/b.bin", pattern(4u << 20, 7));
  auto selection = select({"tree"});
  bool ended_while_stuck = false;
  auto both = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto args = co_await serve_then_receive_args(selection, served);
    args.pool = &pool;
    args.flush_file = [&](int, std::size_t index) {
      std::unique_lock lock(gate.mutex);
      gate.started.insert(index);
      gate.changed.notify_all();
      // Stuck until the test lets it go; a generous while at most, so a
      // runtime thread waiting for it still ends the test.
      gate.changed.wait_for(lock, 10s, [&] { return gate.released; });
      gate.finished.insert(index);
      return true;
    };
    asio::co_spawn(ex, files::transport::run_receive_task(std::move(args)), asio::detached);
    auto ev = co_await events_rx.recv();
    auto& ready = std::get<TransferEvent::ReceiveReady>(ev->value);
    received = ready.receive;
    ready.reply.send(255);
    asio::steady_timer tick(ex);
    for (;;) {
      {
        std::lock_guard lock(gate.mutex);
        if (!gate.started.empty()) break;
      }
      tick.expires_after(2ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    token.cancel();
    auto end = co_await events_rx.recv();
    ended_result = std::get<TransferEvent::ReceiveEnded>(end->value).result;
    {
      std::lock_guard lock(gate.mutex);
      ended_while_stuck = gate.finished.empty();
      gate.released = true;
    }
    gate.changed.notify_all();
  };
  run(io, both());
  EXPECT_TRUE(ended_while_stuck) << "the receive waited for the stuck flush";
  EXPECT_EQ(ended_result, status::kCancelled);
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->is_complete());
}

// A large file is flushed while it arrives, not only once whole.
TEST_F(Flushes, ALargeFileIsFlushedAsItArrives) {
  const std::string big = pattern(48u << 20, 5);
  write_file(t / "tree/big.bin", big);
  std::atomic<int> calls{0};
  EXPECT_EQ(receive_flushing(select({"tree"}),
                             [&](int fd, std::size_t) {
                               ++calls;
                               return ::fdatasync(fd) == 0;
                             }),
            255);
  EXPECT_GE(calls.load(), 2);  // one or more before the last
  ASSERT_TRUE(received);
  EXPECT_TRUE(read_staged(*received, "tree/big.bin") == big);
}

// Such a flush failing fails the receive as the last one would: the kernel
// reports a lost write to one flush only, so the last one would succeed.
TEST_F(Flushes, AFailedFlushWhileALargeFileArrivesFailsTheReceive) {
  const std::uint64_t size = 48u << 20;
  write_file(t / "tree/big.bin", pattern(size, 6));
  std::atomic<int> calls{0};
  // The first flush is the one asked for once 32 MB were written back, and
  // runs before the last one; on a busy machine it may run once the file has
  // all arrived, so it is told by its turn, not by the file's size then.
  auto flush = [&](int fd, std::size_t) { return ++calls > 1 && ::fdatasync(fd) == 0; };
  EXPECT_EQ(receive_flushing(select({"tree"}), flush), static_cast<std::uint8_t>(UserErrorKind::Files));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->is_complete());
}

}  // namespace
}  // namespace transport_test
