#include "platform/linux/input_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include "platform/linux/x11_toolkit.hpp"
#include "runtime/log.hpp"

extern char** environ;

namespace platform::x11 {
namespace {

constexpr std::string_view kLogTarget = "gromwellcap_sorn::input";
// How long an orderly end waits for the guard to end.
constexpr auto kEndWait = std::chrono::seconds(2);
// How long a guard that has ended without saying it is ready is waited for,
// to log how it ended.
constexpr auto kReapWait = std::chrono::milliseconds(100);
constexpr std::string_view kUnguarded =
    "The input guard cannot be used: keys held for the other PC are let go only while Wickerfrond runs";

// The guard beside this executable (the link in /proc, not anything the
// environment says).
std::string guard_path() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return {};
  return (program.parent_path() / kInputGuardProgram).string();
}

bool any_bit(const std::uint8_t (&bits)[32]) {
  for (std::uint8_t byte : bits)
    if (byte != 0) return true;
  return false;
}

// A descriptor above the ones the guard is given, so that placing each at
// its number in the guard is a real duplication (which drops close-on-exec).
int above_guard_fds(int fd) {
  if (fd < 0 || fd > kGuardPageFd) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kGuardPageFd + 1);
  ::close(fd);
  return moved;
}

void write_byte(std::atomic<std::uint8_t>& at, std::uint8_t value) {
  if (at.load(std::memory_order_relaxed) != value) at.store(value, std::memory_order_release);
}

}  // namespace

InputGuard::~InputGuard() {
  if (ready_ >= 0) heard_from_guard();
  if (ready_ >= 0) ::close(ready_);
  if (pipe_ >= 0) ::close(pipe_);
  if (pid_ > 0) {
    // The guard ends once it has read the end of the pipe (and let go of
    // what the page marks, if anything). One that takes longer ends by
    // itself and is reaped by whoever inherits it.
    const auto until = std::chrono::steady_clock::now() + kEndWait;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (page_ != nullptr) ::munmap(page_, sizeof(GuardPage));
}

void InputGuard::mark(xcb_connection_t* c, xcb_window_t root, const std::uint8_t (&keys)[32],
                      const std::uint8_t (&buttons)[32], std::uint8_t spare) {
  if (failed_) return;
  if (page_ == nullptr && (!any_bit(keys) && !any_bit(buttons))) return;
  if (page_ == nullptr) {
    if (!start(c, root)) return;
  } else if (ready_ >= 0 && !heard_from_guard()) {
    return;
  }
  // A byte at a time, each on its own: a press marks one bit before it goes
  // out and a release clears one once taken, so whatever instant the program
  // dies at, the page holds at least what may be down.
  write_byte(page_->spare, spare);
  for (std::size_t i = 0; i < 32; ++i) write_byte(page_->keys[i], keys[i]);
  for (std::size_t i = 0; i < 32; ++i) write_byte(page_->buttons[i], buttons[i]);
}

bool InputGuard::start(xcb_connection_t* c, xcb_window_t root) {
  // The window whose destruction tells the guard that the server has closed
  // this connection. It is on the server before the guard hears of it, so a
  // guard that finds it missing knows the connection has gone.
  const xcb_window_t window = xcb_generate_id(c);
  if (!succeeded(c, xcb_create_window_checked(c, 0, window, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                              XCB_COPY_FROM_PARENT, 0, nullptr))) {
    give_up("create_window", 0);
    return false;
  }
  std::string path = guard_path();
  if (path.empty()) {
    give_up("readlink", ENOENT);
    return false;
  }
  const int memory = above_guard_fds(::memfd_create(kInputGuardProgram, MFD_CLOEXEC));
  if (memory < 0 || ::ftruncate(memory, sizeof(GuardPage)) != 0) {
    give_up("memfd_create", errno);
    if (memory >= 0) ::close(memory);
    return false;
  }
  void* mapped = ::mmap(nullptr, sizeof(GuardPage), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
  int ends[2] = {-1, -1};
  int said[2] = {-1, -1};
  if (mapped == MAP_FAILED || ::pipe2(ends, O_CLOEXEC) != 0 || ::pipe2(said, O_CLOEXEC | O_NONBLOCK) != 0) {
    give_up(mapped == MAP_FAILED ? "mmap" : "pipe2", errno);
    if (mapped != MAP_FAILED) ::munmap(mapped, sizeof(GuardPage));
    for (int fd : {ends[0], ends[1]})
      if (fd >= 0) ::close(fd);
    ::close(memory);
    return false;
  }
  page_ = new (mapped) GuardPage;
  page_->window = window;
  ends[0] = above_guard_fds(ends[0]);
  said[1] = above_guard_fds(said[1]);

  // The guard inherits the pipe's end as its standard input, the other pipe
  // (on which it says it is ready) as its standard output and the page,
  // nothing else (the program's lock, sockets and outputs stay the
  // program's). It has a session of its own, so a signal to the program's
  // process group or a closed terminal leaves it to finish its work, and the
  // signals that ask the program to stop reach it blocked, to be ignored: a
  // stop asked of all of the program's processes at once (a log-out) lets
  // the program stop in order, and the guard ends when its pipe does. Its
  // command line is its bare name and the display, without the folder, which
  // names the program.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, said[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, memory, kGuardPageFd);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kGuardPageFd + 1);
  ::posix_spawnattr_init(&attributes);
  sigset_t stops, defaults;
  sigemptyset(&stops);
  for (int signal : kGuardIgnoredSignals) sigaddset(&stops, signal);
  sigemptyset(&defaults);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM}) sigaddset(&defaults, signal);
  ::posix_spawnattr_setsigmask(&attributes, &stops);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* display = std::getenv("DISPLAY");
  std::string display_name = display != nullptr ? display : "";
  std::string name = kInputGuardProgram;
  char* argv[] = {name.data(), display_name.data(), nullptr};
  const int spawned = ends[0] < 0 || said[1] < 0
                          ? EMFILE
                          : ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (ends[0] >= 0) ::close(ends[0]);
  if (said[1] >= 0) ::close(said[1]);
  ::close(memory);
  if (spawned != 0) {
    pid_ = -1;
    ::close(ends[1]);
    ::close(said[0]);
    give_up("posix_spawn", spawned);
    return false;
  }
  ready_ = said[0];
  pipe_ = ends[1];
  return true;
}

bool InputGuard::heard_from_guard() {
  char said = 0;
  const ssize_t n = ::read(ready_, &said, 1);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;  // still starting
  const int error = n < 0 ? errno : 0;
  ::close(ready_);
  ready_ = -1;
  if (n == 1 && said == kGuardReady) return true;
  // It ended without taking up its work: what it could not do is its exit
  // status, once it has been reaped (it is ending).
  int status = 0;
  pid_t reaped = 0;
  const auto until = std::chrono::steady_clock::now() + kReapWait;
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (reaped == pid_) pid_ = -1;
  give_up("wf-input-guard", error,
          reaped > 0 ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : -1);
  return false;
}

void InputGuard::give_up(const char* what, int os_error, int guard_exit) {
  failed_ = true;
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
  logging::warn(kLogTarget, kUnguarded, {{"call", what}, {"os_error", os_error}, {"guard_exit", guard_exit}});
}

}  // namespace platform::x11
