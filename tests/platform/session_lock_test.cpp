// The session-lock watch against a system bus that takes the connection and
// never answers: nobody waits for it. Starting returns at once and the watch
// is Pending (so nothing is replayed) rather than taken for a desktop without
// logind; the look that may wait does so at most a second; stopping returns.
#include "platform/linux/session_lock.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace platform::session_lock {
namespace {

TEST(SessionLock, ASystemBusThatNeverAnswersHoldsUpNobody) {
  const auto folder = std::filesystem::temp_directory_path() / ("wf-silent-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto socket_path = (folder / "bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections wait in the backlog, unanswered
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);
  {
    const auto watch = Watch::shared();
    EXPECT_FALSE(watch->settled()) << "starting did not wait for the bus";
    EXPECT_EQ(watch->state(), State::Pending);
    watch->wait_settled();
    EXPECT_EQ(watch->state(), State::Pending) << "still not known whether logind is there";
  }  // stopping returns
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::close(listener);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform::session_lock
