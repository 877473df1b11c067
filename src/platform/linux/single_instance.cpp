/*
 * Keeps one running copy per data base folder. claim_instance takes an exclusive flock on a lock
 * file named from a hash of the base folder and, while holding it, listens on a Unix socket beside
 * it. A later copy that finds the lock held connects to that socket, sends a short show request
 * and reports itself a second copy. The running copy takes connections through
 * InstanceLock::accept_request, keeping only peers of its own uid, and reads each without blocking
 * through InstanceRequest::read_available. The base folder itself comes from XDG_DATA_HOME or
 * HOME, refused when not valid UTF-8.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/app_data_dir.hpp"
#include "protocol/rules.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace platform {

namespace {

// A request longer than this is ignored; read_available's buffer holds one byte more, so an
// overlong request is seen in a single read.
constexpr std::size_t kMaxRequestBytes = 16;
constexpr std::string_view kShowRequest = "show\n";
// How long a later copy waits for room in a full backlog before it gives up.
constexpr timeval kKnockTimeout{5, 0};

constexpr std::string_view kLogTarget = "gromwellcap_sorn::shell";

constexpr std::string_view kBaseDirTexts[] = {"environment variable not found",
                                              "environment variable was not valid unicode",
                                              "environment variable was not valid unicode"};

// Copies the value and refuses it with the given refusal's code when it is not valid UTF-8.
Result<std::string> checked_value(const char* value, BaseDirRefusal not_utf8) {
  std::string text(value);
  if (!runtime::is_valid_utf8(text))
    return fail(UserErrorKind::Files, "base folder", base_dir_refusals().code(not_utf8));
  return text;
}

// A step of the claim failed with errno `os_error` on `path`: the path goes to
// the log, the step and the errno travel.
std::unexpected<Error> claim_fail(ErrorCause step, const std::filesystem::path& path, int os_error) {
  logging::warn(kLogTarget, "The desktop session cannot be reserved",
                {{"step", step.text()}, {"path", path.string()}, {"os_error", os_error}});
  // The errno travels in the generic category, so callers can compare it with std::errc values.
  return fail(UserErrorKind::Files, step, std::error_code(os_error, std::generic_category()));
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Fills `address` with `path`; false when the path does not fit.
bool unix_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Uses >= because the memset leaves a terminating zero: Linux's 108-byte sun_path takes paths of
  // at most 107 bytes.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

// Asks the running copy to present its window; every failure is silent.
void knock(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  if (!unix_address(socket_path, address)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A connect to a full backlog waits at most this long (SO_SNDTIMEO bounds a
  // Unix stream connect).
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kKnockTimeout, sizeof kKnockTimeout);
  // Shutting down the write side gives the running copy its end of stream, which read_available
  // needs before it answers Show.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const ssize_t sent = ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL);
    (void)sent;
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

}  // namespace

const RefusalCategory& base_dir_refusals() noexcept {
  static const RefusalCategory category("platform.base_dir", kBaseDirTexts);
  return category;
}

Result<std::string> data_base_dir() {
  // Only an absolute XDG_DATA_HOME counts; an empty or relative one falls back to HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return checked_value(xdg, BaseDirRefusal::DataHomeNotUtf8);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0')
    return fail(UserErrorKind::Files, "base folder", base_dir_refusals().code(BaseDirRefusal::NotFound));
  const std::string value = WF_TRY(checked_value(home, BaseDirRefusal::HomeNotUtf8));
  // For example, HOME=/home/a gives /home/a/.local/share.
  return (std::filesystem::path(value) / ".local" / "share").string();
}

std::string data_base_dir_failure_text(const Error& error) {
  std::string text(user_error_text(error));
  const std::error_code code = error.code();
  // NotFound and errors of other categories have no value to quote; the others append the
  // variable's current value, read again from the environment.
  if (code.category() != base_dir_refusals() || code.value() == static_cast<int>(BaseDirRefusal::NotFound))
    return text;
  const bool data_home = code.value() == static_cast<int>(BaseDirRefusal::DataHomeNotUtf8);
  const char* value = std::getenv(data_home ? "XDG_DATA_HOME" : "HOME");
  return text + ": \"" + (value != nullptr ? value : "") + "\"";
}

std::string instance_lock_stem(const std::string& base_dir) {
  // The same base folder always gives the same lock and socket names, so copies with different
  // data folders never meet.
  return "sorn-" + protocol::sha256_hex(std::string_view(base_dir)).substr(0, 32);
}

std::optional<std::filesystem::path> runtime_dir_from_environment() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return std::nullopt;
  return std::filesystem::path(dir);
}

InstanceRequest::~InstanceRequest() { close_fd(fd_); }

// received_ persists across calls, so "sh" now and "ow\n" later still make a Show once the peer
// closes; NeedMore asks the caller to call again when the socket is readable.
RequestStatus InstanceRequest::read_available() {
  char buffer[kMaxRequestBytes + 1];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RequestStatus::NeedMore;
    if (n < 0) return RequestStatus::Ignore;
    if (n == 0) return received_ == kShowRequest ? RequestStatus::Show : RequestStatus::Ignore;
    received_.append(buffer, static_cast<std::size_t>(n));
    if (received_.size() > kMaxRequestBytes) return RequestStatus::Ignore;
  }
}

InstanceLock::InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// The socket file goes before the lock is released: the other way round, a copy taking the lock in
// between could bind its own socket at this path and have it removed here.
InstanceLock::~InstanceLock() {
  close_fd(listen_fd_);
  std::error_code ignored;
  std::filesystem::remove(socket_path_, ignored);
  close_fd(lock_fd_);
}

std::unique_ptr<InstanceRequest> InstanceLock::accept_request() {
  for (;;) {
    // The listening socket is non-blocking: with nothing pending accept fails with EAGAIN and the
    // loop returns null.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return nullptr;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A peer of another user is dropped and the next pending connection tried.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    return std::make_unique<InstanceRequest>(fd);
  }
}

bool instance_running(const std::string& base_dir, const std::optional<std::filesystem::path>& runtime_dir,
                      const std::filesystem::path& data_dir) {
  // The same folder choice as claim_instance, so both find the same lock file.
  const std::filesystem::path folder = runtime_dir ? *runtime_dir : data_dir / "run";
  const auto lock_path = folder / (instance_lock_stem(base_dir) + ".lock");
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Only an exclusive lock held elsewhere makes the shared try fail with EWOULDBLOCK; a missing
  // file or a lock obtained means no copy runs, and closing releases the lock obtained.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool standard_input_is_terminal() { return ::isatty(0) == 1; }

Result<InstanceClaim> claim_instance(const std::string& base_dir,
                                     const std::optional<std::filesystem::path>& runtime_dir,
                                     const std::filesystem::path& data_dir) {
  std::filesystem::path folder;
  if (runtime_dir) {
    folder = *runtime_dir;
  } else {
    folder = data_dir / "run";
    if (!create_private_directories(folder)) {
      logging::warn(kLogTarget, "The desktop session cannot be reserved",
                    {{"step", "cannot create the run folder"}, {"path", folder.string()}});
      return fail(UserErrorKind::Files, "cannot create the run folder");
    }
    // An existing folder keeps only its owner's access.
    if (::chmod(folder.c_str(), 0700) != 0) return claim_fail("cannot protect the run folder", folder, errno);
  }
  const std::string stem = instance_lock_stem(base_dir);
  const auto lock_path = folder / (stem + ".lock");
  const auto socket_path = folder / (stem + ".sock");

  // O_NOFOLLOW refuses a symbolic link at the lock path.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return claim_fail("cannot open the lock file", lock_path, errno);
  // The lock lives with lock_fd: closing it or the process ending releases it, so a copy that died
  // leaves no lock behind.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lock_fd);
    if (error != EWOULDBLOCK) return claim_fail("cannot lock the lock file", lock_path, error);
    // The knock may fail silently; the result is SecondCopy either way.
    knock(socket_path);
    return Result<InstanceClaim>(std::in_place, std::in_place_type<SecondCopy>);
  }

  sockaddr_un address{};
  if (!unix_address(socket_path, address)) {
    ::close(lock_fd);
    return claim_fail("the socket path is too long", socket_path, ENAMETOOLONG);
  }
  // Holding the lock, any socket file left here is a dead copy's.
  ::unlink(socket_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    const int error = errno;
    ::close(lock_fd);
    return claim_fail("cannot create a socket", socket_path, error);
  }
  // A mask of 0177 makes bind create the socket file with mode 0600; the old mask comes back right
  // after.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(old_mask);
  // With eight waiting connections, a further knock waits up to kKnockTimeout for room.
  if (bound != 0 || ::listen(listen_fd, 8) != 0) {
    const int error = bound != 0 ? bind_errno : errno;
    ::close(listen_fd);
    ::close(lock_fd);
    return claim_fail("cannot listen on the socket", socket_path, error);
  }
  // InstanceLock now owns both descriptors and removes the socket file when destroyed.
  return InstanceClaim{std::make_unique<InstanceLock>(lock_fd, listen_fd, socket_path)};
}

}  // namespace platform
