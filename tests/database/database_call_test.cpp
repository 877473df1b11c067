/*
 * Tests Database::call, which runs an operation on a Connection on a runtime::BlockingPool thread
 * and hands the Result back to a coroutine on an asio io_context, together with call_blocking,
 * is_broken and close_open_stores. Each test opens a freshly migrated store in a temporary
 * directory and drives the io_context on the test thread through run, so completion handlers touch
 * test locals without locking. A returned failure passes through unchanged, while a thrown
 * exception becomes UserErrorKind::Database and breaks the handle and every copy of it. Effects
 * are checked through the sqlite3 shell, captured log lines and the write-ahead log file.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "database/database.hpp"
#include "database/device_id.hpp"
#include "database/schema.hpp"
#include "database/trusted_devices.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace database {
namespace {

namespace asio = boost::asio;
using testing::sqlite3_shell;
using testing::TempDir;

// Runs one task on `io` on this thread until it completes.
template <class T>
T run(asio::io_context& io, runtime::Task<T> task) {
  // Optional because T need not be default-constructible, and its filling is one of the loop's two
  // stop conditions.
  std::optional<T> result;
  std::exception_ptr error;
  // The handler runs inside io.run_one on this thread, so it can write these locals directly; on
  // an exception only the error is kept.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  // An earlier run may have left io stopped after its work ran out; without restart run_one would
  // return 0 at once.
  io.restart();
  // Each run_one handles one handler, waiting while the pool's job is out, and the loop stops as
  // soon as an outcome is stored.
  while (!result && !error && io.run_one() > 0) {
  }
  // An exception escaping the task is rethrown here, so gtest reports it against the test that ran
  // it.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

class DatabaseCall : public ::testing::Test {
 protected:
  // Every handle opened here migrates the same file first and shares the fixture's pool.
  Database open() { return Database(migrate_schema(dir.path() / "sorn.sqlite3").value(), pool); }

  // Declared first so it is destroyed last, after the pool and the io_context have let go of the
  // store's files.
  TempDir dir;
  // The pool goes first: its threads may still be handing a completion to the
  // io_context as a call finishes.
  asio::io_context io;
  // Four threads, so the concurrency test can have calls waiting on more than one worker at once.
  runtime::BlockingPool pool{4};
};

TEST_F(DatabaseCall, RunsOnTheBlockingPoolAndReturnsTheResult) {
  auto db = open();
  // The operation fails with State if it runs on the test thread, proving it ran on the pool.
  const auto caller = std::this_thread::get_id();
  auto r = run(io, db.call([caller](Connection& c) -> Result<std::int64_t> {
    if (std::this_thread::get_id() == caller) return fail(UserErrorKind::State);
    if (!c.execute("INSERT INTO settings VALUES ('k','v')")) return fail(UserErrorKind::Database);
    // 1 here: the single INSERT is the only change this connection has made.
    return c.total_changes();
  }));
  EXPECT_EQ(r, Result<std::int64_t>(1));
  // An arbitrary error kind, to show a returned failure reaches the caller unchanged.
  auto refused = run(io, db.call([](Connection&) -> VoidResult { return fail(UserErrorKind::LocalAddress); }));
  EXPECT_EQ(refused.error(), UserErrorKind::LocalAddress);
  EXPECT_FALSE(db.is_broken()) << "a returned failure is not an abnormal end";

  // The call keeps the handle it was made from: the caller's copy may go
  // before the call is awaited.
  auto pending = Database(db).call([](Connection& c) -> Result<std::int64_t> { return c.total_changes(); });
  // The temporary copy is gone by now; a total of 1 shows the call still reached the connection
  // that made the insert.
  EXPECT_EQ(run(io, std::move(pending)), Result<std::int64_t>(1));
}

// Awaited inside a coroutine, in the two safe forms of runtime/await_safety.hpp
// (an operation named before the co_await, or a function with its arguments).
TEST_F(DatabaseCall, AwaitedFromACoroutine) {
  auto db = open();
  std::vector<std::uint8_t> key(32, 4);
  const auto id = network::secure::device_id_for_key(key);
  // Parameters are taken by value so the coroutine frame owns them; references would dangle once
  // task returns before run awaits it.
  auto task = [](Database db, std::string id, std::vector<std::uint8_t> key,
                 std::string name) -> runtime::Task<Result<bool>> {
    // Captures are copies, so the operation is complete before the co_await names it.
    auto record = [id, name, key](Connection& c) { return record_trusted_device(c, id, name, key); };
    auto recorded = co_await db.call(std::move(record));
    if (!recorded) co_return fail(recorded.error());
    co_return co_await db.call(check_trusted_peer, id, key);
  };
  // The record is written and the same id and key then check as trusted.
  EXPECT_EQ(run(io, task(db, id, key, std::string(70, 'n'))), Result<bool>(true));
  auto other = key;
  // One flipped bit gives a different key for the same id, which the check refuses with Identity.
  other[0] ^= 1;
  EXPECT_EQ(run(io, db.call(check_trusted_peer, id, other)).error(), UserErrorKind::Identity);
}

TEST_F(DatabaseCall, AnAbnormalEndBreaksTheHandleForGood) {
  logging::CaptureSink log;
  auto db = open();
  // The copy shares the handle's state, so the break below shows through it.
  auto copy = db;
  auto thrown = run(io, db.call([](Connection& c) -> VoidResult {
    (void)c.execute("BEGIN");
    throw std::runtime_error("fault while holding the lock");
  }));
  EXPECT_EQ(thrown.error(), UserErrorKind::Database);
  EXPECT_TRUE(copy.is_broken());
  EXPECT_TRUE(log.contains("fault while holding the lock")) << "the cause is logged";

  // Counts any later operation that actually runs; both refusals must leave it at 0.
  std::atomic<int> ran{0};
  auto later = run(io, copy.call([&](Connection&) -> Result<int> {
    ++ran;
    return 1;
  }));
  EXPECT_EQ(later.error(), UserErrorKind::Database);
  EXPECT_EQ(db.call_blocking([&](Connection&) -> VoidResult {
              ++ran;
              return {};
            }).error(),
            UserErrorKind::Database);
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(DatabaseCall, SQLitesRefusalIsLoggedBesideTheStoreError) {
  logging::CaptureSink log;
  auto db = open();
  // The missing table makes statement preparation fail, a refusal returned by SQLite rather than
  // thrown.
  auto r = run(io, db.call([](Connection& c) { return c.execute("INSERT INTO no_such_table VALUES (1)"); }));
  EXPECT_EQ(r.error(), UserErrorKind::Database);
  // On failure the message shows the last captured line.
  EXPECT_TRUE(log.contains("call=\"prepare\"")) << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_TRUE(log.contains("sqlite_error=1"));
  EXPECT_FALSE(db.is_broken());
}

TEST_F(DatabaseCall, ArgumentsOfARefusedCallAreReleased) {
  auto db = open();
  (void)db.call_blocking([](Connection&) -> VoidResult { throw std::logic_error("x"); });
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  // The lambda is the only owner of held; an expired watch shows the refused call destroyed the
  // operation instead of keeping it.
  auto r = run(io, db.call([held = std::move(held)](Connection&) -> Result<int> { return *held; }));
  EXPECT_EQ(r.error(), UserErrorKind::Database);
  EXPECT_TRUE(watch.expired());
}

TEST_F(DatabaseCall, ConcurrentCallsNeverInterleave) {
  auto db = open();
  ASSERT_TRUE(db.call_blocking([](Connection& c) { return c.execute("INSERT INTO settings VALUES ('n','0')"); }));
  // 64 calls against four threads leave several queued at any moment.
  constexpr int kCalls = 64;
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::atomic<int> finished{0};
  // Each operation is a read-modify-write across two statements: without
  // serialisation increments would be lost (or the unguarded connection
  // would fail outright).
  auto bump = [&](Connection& c) -> VoidResult {
    // A nonzero previous count means another operation was already inside.
    if (inside.fetch_add(1) != 0) ++overlap;
    auto read = c.prepare("SELECT value FROM settings WHERE key='n'");
    if (!read || !*read->step()) return fail(UserErrorKind::Database);
    const int n = std::stoi(read->column_text(0).value());
    read = Statement{};
    // Widens the window in which an unserialised call could slip in between the read and the
    // write.
    std::this_thread::yield();
    auto write = c.prepare("UPDATE settings SET value=?1 WHERE key='n'");
    if (!write || !write->bind_text(1, std::to_string(n + 1)) || !write->run()) return fail(UserErrorKind::Database);
    inside.fetch_sub(1);
    return {};
  };
  for (int i = 0; i < kCalls; ++i) {
    // All 64 calls are spawned before the loop runs any of them.
    asio::co_spawn(io, db.call(bump), [&](std::exception_ptr e, VoidResult r) {
      EXPECT_FALSE(e);
      EXPECT_TRUE(r.has_value());
      ++finished;
    });
  }
  io.restart();
  while (finished.load() < kCalls && io.run_one() > 0) {
  }
  EXPECT_EQ(finished.load(), kCalls);
  EXPECT_EQ(overlap.load(), 0);
  // Starting from 0, each call adds one, so any lost update leaves less than 64.
  EXPECT_EQ(sqlite3_shell(dir.path() / "sorn.sqlite3", "SELECT value FROM settings WHERE key='n';"),
            std::to_string(kCalls));
}

TEST_F(DatabaseCall, AJobThatNeverRunsCompletesWithDatabase) {
  // A single thread, so the second job must wait in the queue behind the first.
  runtime::BlockingPool small(1);
  Database db(migrate_schema(dir.path() / "sorn.sqlite3").value(), small);
  std::promise<void> started, release;
  // Shared so that copies of the operation can all wait on the one release.
  auto release_future = release.get_future().share();
  std::optional<VoidResult> first, queued;
  std::atomic<bool> queued_ran{false};
  asio::co_spawn(io, db.call([&](Connection&) -> VoidResult {
    started.set_value();
    release_future.wait();
    return {};
  }), [&](std::exception_ptr, VoidResult r) { first = r; });
  io.restart();
  io.poll();
  // Blocks until the first job is running on the only thread.
  started.get_future().wait();
  asio::co_spawn(io, db.call([&](Connection&) -> VoidResult {
    queued_ran = true;
    return {};
  }), [&](std::exception_ptr, VoidResult r) { queued = r; });
  io.restart();
  io.poll();
  // Stop runs on its own thread because this one must keep turning io and later release the first
  // job while stop is under way.
  std::thread stopper([&] { small.stop(); });
  while (!queued) io.run_one();
  // The queued job that stop dropped still completes, with Database.
  EXPECT_EQ(queued->error(), UserErrorKind::Database);
  release.set_value();
  while (!first) io.run_one();
  EXPECT_TRUE(first->has_value());
  stopper.join();
  EXPECT_FALSE(queued_ran.load());
  // A dropped job is not an abnormal end, so the handle stays usable.
  EXPECT_FALSE(db.is_broken());
}

TEST_F(DatabaseCall, RecordingForACancelledSessionWritesNothing) {
  auto db = open();
  std::vector<std::uint8_t> key(32, 9);
  const auto id = network::secure::device_id_for_key(key);
  runtime::CancellationToken session;
  // Cancelled before the call is made, so the operation must see it at once.
  session.cancel();
  auto r = run(io, db.call(record_trusted_device_operation(session, id, "Laptop", key)));
  EXPECT_EQ(r.error(), UserErrorKind::State);
  EXPECT_EQ(sqlite3_shell(dir.path() / "sorn.sqlite3", "SELECT count(*) FROM trusted_devices;"), "0");

  runtime::CancellationToken live;
  EXPECT_TRUE(run(io, db.call(record_trusted_device_operation(live, id, "Laptop", key))));
  EXPECT_EQ(run(io, db.call([id, key](Connection& c) { return check_trusted_peer(c, id, key); })),
            Result<bool>(true));
}

// A stop that cannot wait for the store's owners any longer closes it: once
// the operation under way has ended, as its last handle would (the
// write-ahead log checkpointed and gone), and every later call fails; one
// whose operation does not end within the wait is left as it is.
TEST_F(DatabaseCall, ClosingTheOpenStoresWaitsForTheOperationUnderWayAndFailsLaterCalls) {
  auto db = open();
  const auto wal = dir.path() / "sorn.sqlite3-wal";
  ASSERT_TRUE(run(io, db.call([](Connection& c) { return c.execute("INSERT INTO settings VALUES ('k','v')"); })));
  // A write leaves the WAL file behind; its removal later shows an orderly close.
  ASSERT_TRUE(std::filesystem::exists(wal));

  // An operation that holds the store longer than the wait.
  std::promise<void> holding, release;
  // Runs on another thread so the store is held while this thread calls close_open_stores.
  auto held = std::async(std::launch::async, [&] {
    return db.call_blocking([&](Connection&) -> VoidResult {
      holding.set_value();
      release.get_future().wait();
      return {};
    });
  });
  holding.get_future().wait();
  // The returned count is the stores left open: the held operation outlasts the 100 ms wait.
  EXPECT_EQ(close_open_stores(std::chrono::milliseconds(100)), 1u) << "left open while its operation runs";
  release.set_value();
  EXPECT_TRUE(held.get().has_value());

  EXPECT_EQ(close_open_stores(std::chrono::milliseconds(100)), 0u);
  EXPECT_FALSE(std::filesystem::exists(wal)) << "closed in order, as its last handle would";
  auto later = run(io, db.call([](Connection& c) { return c.execute("INSERT INTO settings VALUES ('j','w')"); }));
  EXPECT_EQ(later.error(), UserErrorKind::Database);
  // The row written before the close is still in the file.
  EXPECT_EQ(sqlite3_shell(dir.path() / "sorn.sqlite3", "SELECT value FROM settings WHERE key='k';"), "v");
}

}  // namespace
}  // namespace database
