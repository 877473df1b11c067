/*
 * Tests the single-instance guard, where the first claim_instance for a base folder returns an
 * InstanceLock and a later claim for the same folder returns SecondCopy. The later claim sends a
 * request over the lock's Unix socket, which the holder picks up with accept_request and reads
 * with read_available until the request is classified. The tests also cover the stem-based names
 * of the lock and socket files, their permissions, recovery after a crashed copy, the fallback run
 * folder and refusal of a linked lock file. The final test covers how data_base_dir picks its
 * folder from XDG_DATA_HOME or HOME.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/single_instance.hpp"
#include "protocol/rules.hpp"
#include "runtime/log.hpp"

namespace {

namespace fs = std::filesystem;
using platform::RequestStatus;

// A fresh folder per test, created by mkdtemp and removed with everything in it when the test
// ends.
struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/wf-instance-XXXXXX";
    // mkdtemp rewrites the XXXXXX in the array in place, so the pattern must be a writable array
    // rather than a literal pointer.
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ignored);
  }
};


// Sends `bytes` to the socket as a later copy of another kind would.
void send_raw(const fs::path& socket_path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most sun_path minus one bytes, so the zeroed address always keeps a terminating NUL;
  // a longer path would be cut short.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test process.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Accepts the next request and reads it to its end.
RequestStatus next_request(platform::InstanceLock& lock) {
  // Polls up to 500 times, 10 ms apart (about 5 s), because accept_request returns empty while no
  // connection is waiting.
  for (int i = 0; i < 500; ++i) {
    if (auto request = lock.accept_request()) {
      for (int j = 0; j < 500; ++j) {
        // NeedMore means the request is not complete yet; any other status is final and returned
        // at once.
        const auto status = request->read_available();
        if (status != RequestStatus::NeedMore) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // A request still incomplete after about 5 s yields NeedMore, which fails any expectation of
      // Show or Ignore.
      return RequestStatus::NeedMore;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no request arrived";
  return RequestStatus::NeedMore;
}

// F_GETFD returns the descriptor flags, of which only the FD_CLOEXEC bit is tested.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(SingleInstance, LockNameIsTheFirstHalfOfTheBaseFoldersDigestAsRead) {
  const std::string base = "/home/Z\xC3\xBC/.local/share";
  // The stem is "sorn-" followed by the first 32 hex digits of the SHA-256 of the base string's
  // exact bytes, non-ASCII bytes included.
  EXPECT_EQ(platform::instance_lock_stem(base), "sorn-" + protocol::sha256_hex(base).substr(0, 32));
  // Paths that differ only in case give different stems, so no case folding happens.
  EXPECT_NE(platform::instance_lock_stem("/home/a/.local/share"), platform::instance_lock_stem("/home/A/.local/share"));
}

TEST(SingleInstance, ASecondCopyAsksTheFirstToShowItsWindowAndOnlyAnExactRequestCounts) {
  TempDir dir;
  auto first = platform::claim_instance("/base/one", dir.path, dir.path / "data");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*first));
  auto& lock = *std::get<std::unique_ptr<platform::InstanceLock>>(*first);
  EXPECT_TRUE(close_on_exec(lock.listen_fd()));

  const fs::path lock_file = dir.path / (platform::instance_lock_stem("/base/one") + ".lock");
  const fs::path socket_file = dir.path / (platform::instance_lock_stem("/base/one") + ".sock");
  struct stat st {};
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
  // The lock file's permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket_file.c_str(), &st), 0);
  // Only the group and other bits are checked here.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is its owner's only";

  auto second = platform::claim_instance("/base/one", dir.path, dir.path / "data");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<platform::SecondCopy>(*second));
  // The second claim has already sent its request, and the holder reads it as Show.
  EXPECT_EQ(next_request(lock), RequestStatus::Show);

  // Each of these byte strings, whether unterminated, repeated, upper case, empty, 17 bytes long
  // or followed by a blank line, must be ignored.
  for (const std::string& bytes : std::vector<std::string>{"show", "show\nshow\n", "SHOW\n", "", std::string(17, 'x'), "show\n\n"}) {
    SCOPED_TRACE(bytes);
    send_raw(socket_file, bytes);
    EXPECT_EQ(next_request(lock), RequestStatus::Ignore);
  }

  // Another base folder is another session: it runs beside the first.
  auto other = platform::claim_instance("/base/two", dir.path, dir.path / "data");
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*other));
}

TEST(SingleInstance, TheLockIsFreeAgainOnceTheFirstCopyHasGoneAndAStaleSocketIsReplaced) {
  TempDir dir;
  {
    auto first = platform::claim_instance("/base", dir.path, dir.path / "data");
    ASSERT_TRUE(first);
  }
  // A plain file at the socket path stands in for one left by a crash; the next claim must still
  // get the lock.
  std::ofstream(dir.path / (platform::instance_lock_stem("/base") + ".sock")) << "left by a copy that crashed";
  auto again = platform::claim_instance("/base", dir.path, dir.path / "data");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*again));
}

TEST(SingleInstance, WithoutARuntimeFolderTheLockLivesInAPrivateFolderOfTheDataFolder) {
  TempDir dir;
  auto first = platform::claim_instance("/base", std::nullopt, dir.path / "data");
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "data" / "run").c_str(), &st), 0);
  // The fallback run folder is created with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(dir.path / "data" / "run" / (platform::instance_lock_stem("/base") + ".lock")));
}

TEST(SingleInstance, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  TempDir dir;
  const fs::path target = dir.path / "elsewhere";
  // The link's target does not exist, so a claim that followed the link would create it.
  fs::create_symlink(target, dir.path / (platform::instance_lock_stem("/base") + ".lock"));
  logging::CaptureSink log;
  auto claim = platform::claim_instance("/base", dir.path, dir.path / "data");
  ASSERT_FALSE(claim);
  EXPECT_FALSE(fs::exists(target));
  // The step and the system's error travel; the path goes to the log once.
  EXPECT_EQ(claim.error().cause(), "cannot open the lock file");
  // The error keeps the system's error code next to the failed step.
  EXPECT_EQ(claim.error().code(), std::errc::too_many_symbolic_link_levels) << claim.error();
  const auto lines = log.lines();
  // Exactly one log line, and it names the lock file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(platform::instance_lock_stem("/base") + ".lock"), std::string::npos) << lines[0];
}

TEST(DataBaseDir, ComesFromXdgDataHomeOrHomeAndNamesWhatIsMissing) {
  struct Case {
    const char* xdg;
    const char* home;
    // A leading "!" marks an expected failure whose message is the rest of the string.
    std::string expected;  // "!" + error
  };
  // A relative XDG_DATA_HOME is passed over in favour of HOME/.local/share.
  const Case cases[] = {
      {"/x/data", "/h", "/x/data"},
      {"relative", "/h", "/h/.local/share"},
      {nullptr, "/h", "/h/.local/share"},
      {nullptr, nullptr, "!environment variable not found"},
      {"/x/\xFF", "/h", "!environment variable was not valid unicode: \"/x/\xFF\""},
  };
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  // The values are copied because setenv and unsetenv can invalidate the pointers getenv returned.
  const std::string xdg_copy = saved_xdg ? saved_xdg : "", home_copy = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto base = platform::data_base_dir();
    if (c.expected.front() == '!') {
      ASSERT_FALSE(base);
      EXPECT_EQ(platform::data_base_dir_failure_text(base.error()), c.expected.substr(1));
    } else {
      ASSERT_TRUE(base) << base.error();
      EXPECT_EQ(*base, c.expected);
    }
  }
  // Restores both variables as they were, unsetting any that were absent.
  saved_xdg ? ::setenv("XDG_DATA_HOME", xdg_copy.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  saved_home ? ::setenv("HOME", home_copy.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
