// The session-lock watch against a system bus that takes the connection and
// never answers: nobody waits for it. Starting returns at once and the watch
// is Pending (so nothing is replayed) rather than taken for a desktop without
// logind; the look that may wait does so at most a second; stopping returns,
// and what it gave up is still run to its end after the watch has gone.
#include "platform/linux/session_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "silent_bus.hpp"

namespace platform::session_lock {
namespace {

using namespace std::chrono_literals;

TEST(SessionLock, ASystemBusThatNeverAnswersHoldsUpNobody) {
  const auto folder = std::filesystem::temp_directory_path() / ("wf-silent-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  test::SilentBus silent((folder / "bus").string());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str(), 1);
  {
    const auto watch = Watch::shared();
    EXPECT_FALSE(watch->settled()) << "starting did not wait for the bus";
    EXPECT_EQ(watch->state(), State::Pending);
    watch->wait_settled();
    EXPECT_EQ(watch->state(), State::Pending) << "still not known whether logind is there";
  }  // stopping returns
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::filesystem::remove_all(folder);
}

// Polls `done` for at most ten seconds.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The watch threads of this process, as tools see them by name.
std::size_t watch_threads() {
  std::size_t found = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "sorn-lock-watch") ++found;
  }
  return found;
}

// Stopped while its connection is still being made, on GLib's own thread,
// which is held past the stop (in the read of the bus's nonce file): the
// connection's end comes after the watch has gone, and is still run, on the
// watch's thread, which frees its state and ends only then. Under the
// sanitizers, a callback that used the gone watch or freed state aborts.
TEST(SessionLock, AConnectionGivenUpAtStopIsRunToItsEndAfterTheWatchHasGone) {
  const auto folder = std::filesystem::temp_directory_path() / ("wf-held-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
      std::filesystem::remove_all(folder);
    }
  } cleanup{folder};
  test::SilentBus held(test::SilentBus::HeldAtNonce{(folder / "nonce").string()});
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", held.address().c_str(), 1);
  ASSERT_TRUE(eventually([] { return watch_threads() == 0; })) << "the watches of earlier tests ended";
  auto watch = Watch::shared();
  ASSERT_TRUE(eventually([&] { return held.connections() > 0; })) << "the watch connects";
  watch.reset();  // stopping returns at once
  EXPECT_EQ(watch_threads(), 1u) << "the watch's thread waits for the connection it gave up";
  EXPECT_TRUE(eventually([&] { return held.give_nonce(); })) << "the connection waits for its nonce";
  EXPECT_TRUE(eventually([] { return watch_threads() == 0; }))
      << "the given-up connection's end never came, or the watch's thread did not end after it";
}

}  // namespace
}  // namespace platform::session_lock
