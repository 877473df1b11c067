// A stop asked for by a signal or the harness's quit ends the process within
// its bound whoever holds the controller: the controller's stop token is
// cancelled from the asking thread (also when the controller is attached
// afterwards), and once the bound has passed the open stores are closed in
// order, the log says the stop did not finish in order, and the process ends
// with exit code 1, also while other threads hold the standard streams.
#include "application/stop_bound.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "database/database.hpp"
#include "database/schema.hpp"
#include "runtime/runtime.hpp"

namespace application {
namespace {

// While set, making a thread takes longer than any stop may (see the
// pthread_create below), as on a machine too busy to make one in time.
std::atomic<bool> slow_threads{false};

// A handle whose controller never reports that it stopped.
Handle stuck_controller() {
  auto [actions, actions_rx] = runtime::channel<ActionRequest>(ACTION_QUEUE_CAPACITY);
  auto [ui_tx, ui_rx] = runtime::watch<protocol::UiState>(initial_ui_state("en-US"));
  auto [stopped_tx, stopped_rx] = runtime::watch<bool>(false);
  return Handle{std::move(actions), std::move(ui_rx), runtime::CancellationToken(), nullptr, std::move(stopped_rx)};
}

// Which standard streams another thread holds (as a write to a pipe that
// nobody reads holds its stream) while the stop is stuck.
enum class Held { Nothing, Stdout, StdoutAndStderr };

TEST(BoundedStop, CancelsTheControllerAtOnceAndEndsAStuckStopWithTheStoreClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto folder = std::filesystem::temp_directory_path() / ("wf-stop-bound-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto wal = folder / "sorn.sqlite3-wal";
  const struct {
    const char* name;
    bool attached_first;
    Held held;
    const char* said;  // on standard error
    bool slow_threads = false;
  } rows[] = {
      {"attached before the stop", true, Held::Nothing,
       "The stop did not finish in order in time.*controller=\"?still running"},
      {"attached after the stop began", false, Held::Nothing,
       "The stop did not finish in order in time.*controller=\"?still running"},
      {"standard output held", true, Held::Stdout, "The stop did not finish in order in time"},
      // The line cannot be written: the process ends without it.
      {"standard output and error held", true, Held::StdoutAndStderr, ""},
      // The end makes no thread of its own once the stop has begun.
      {"no thread can be made in time", true, Held::Nothing,
       "The stop did not finish in order in time.*controller=\"?still running", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(folder / "sorn.sqlite3");
    EXPECT_EXIT(
        {
          runtime::BlockingPool pool(1);
          database::Database store(database::migrate_schema(folder / "sorn.sqlite3").value(), pool);
          (void)store.call_blocking([](database::Connection& c) { return c.execute("INSERT INTO settings VALUES ('k','v')"); });
          if (!std::filesystem::exists(wal)) std::_Exit(3);
          const Handle handle = stuck_controller();
          BoundedStop stop(std::chrono::milliseconds(300));
          if (row.attached_first) stop.attach(handle);
          if (row.held != Held::Nothing) ::flockfile(stdout);
          if (row.held == Held::StdoutAndStderr) ::flockfile(stderr);
          stop.begin();
          if (row.slow_threads) slow_threads.store(true);
          stop.begin();  // only the first counts
          if (!row.attached_first) stop.attach(handle);
          if (!handle.stop_token.is_cancelled()) std::_Exit(4);
          // The process ends while this thread still waits (and holds the
          // streams): a stuck stop.
          std::this_thread::sleep_for(std::chrono::seconds(20));
          std::_Exit(5);
        },
        ::testing::ExitedWithCode(1), row.said);
    EXPECT_FALSE(std::filesystem::exists(wal)) << "the store was closed in order before the end";
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace application

// Every thread of this program is made through here: as it would be, unless
// `slow_threads` is set.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (application::slow_threads.load()) std::this_thread::sleep_for(std::chrono::seconds(60));
  return create(thread, attributes, start, argument);
}
