// The session-lock watch against a system bus that takes the connection and
// never answers: nobody waits for it. Starting returns at once and the watch
// is Pending (so nothing is replayed) rather than taken for a desktop without
// logind; the look that may wait does so at most a second; stopping returns.
#include "platform/linux/session_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "silent_bus.hpp"

namespace platform::session_lock {
namespace {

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

}  // namespace
}  // namespace platform::session_lock
