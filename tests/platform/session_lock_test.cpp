// The session-lock watch against a system bus that takes the connection and
// never answers: nobody waits for it. Starting returns at once and the watch
// is Pending (so nothing is replayed) rather than taken for a desktop without
// logind; the look that may wait does so at most a second; stopping returns,
// and what it gave up is still run to its end after the watch has gone.
#include "platform/linux/session_lock.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The threads of this process that carry the watch thread's name. A thread
// the watch's thread starts (GLib's own, as it connects) carries that name
// too until it names itself.
std::vector<pid_t> named_as_watch() {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "sorn-lock-watch") found.push_back(std::stoi(task.path().filename()));
  }
  return found;
}

// How one thread of this process waits, as the kernel shows it: whether it
// is in poll() now (a GLib context waiting for news), and how many times it
// has given up the processor to wait so far. None once the thread has ended.
struct Waiting {
  bool in_poll = false;
  unsigned long waits = 0;
};
std::optional<Waiting> waiting(pid_t thread) {
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(thread);
  std::ifstream syscall(task / "syscall"), status(task / "status");
  std::string number, line;
  if (!(syscall >> number)) return std::nullopt;  // "running" while it runs
  Waiting seen;
#ifdef SYS_poll
  seen.in_poll = number == std::to_string(SYS_poll);
#endif
  seen.in_poll = seen.in_poll || number == std::to_string(SYS_ppoll);
  for (const std::string field = "voluntary_ctxt_switches:"; std::getline(status, line);)
    if (line.starts_with(field)) seen.waits = std::stoul(line.substr(field.size()));
  return status.eof() ? std::optional(seen) : std::nullopt;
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
  ASSERT_TRUE(eventually([] { return named_as_watch().empty(); })) << "the watches of earlier tests ended";
  auto watch = Watch::shared();
  // Held where nothing cancels it: a connection the kernel has taken may
  // still be given up before GLib reads the nonce, and then rightly ends at
  // once with the watch's thread.
  ASSERT_TRUE(eventually([&] { return held.holding_nonce_read(); })) << "the watch's connection reads its nonce";
  // The watch's own thread, known by its id once GLib's threads it started
  // have named themselves; asleep in its context's poll, waiting for news.
  pid_t thread = 0;
  Waiting asleep;
  ASSERT_TRUE(eventually([&] {
    const auto named = named_as_watch();
    if (named.size() != 1) return false;
    thread = named.front();
    const auto before = waiting(thread), after = waiting(thread);
    if (!before || !after || !before->in_poll || !after->in_poll || before->waits != after->waits) return false;
    asleep = *after;
    return true;
  })) << "the watch's thread is told apart and waits for news";
  watch.reset();  // stopping returns at once
  // Woken by the stop, it has taken it once it waits again (or has ended).
  ASSERT_TRUE(eventually([&] {
    const auto now = waiting(thread);
    return !now || (now->in_poll && now->waits > asleep.waits);
  })) << "the watch's thread took the stop";
  EXPECT_TRUE(waiting(thread).has_value()) << "the watch's thread waits for the connection it gave up";
  EXPECT_TRUE(held.give_nonce()) << "the connection waits for its nonce";
  EXPECT_TRUE(eventually([&] { return !waiting(thread); }))
      << "the given-up connection's end never came, or the watch's thread did not end after it";
}

}  // namespace
}  // namespace platform::session_lock
