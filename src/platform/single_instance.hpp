// One running copy per user and desktop session: a lock file held for the
// process's life, and a Unix socket beside it through which a later copy asks
// the running one to present its main window.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/error.hpp"

namespace platform {

// Why there is no base folder: the codes of base_dir_refusals().
enum class BaseDirRefusal { NotFound = 1, DataHomeNotUtf8, HomeNotUtf8 };
const RefusalCategory& base_dir_refusals() noexcept;

// The folder the data folder lives in: $XDG_DATA_HOME when it is set and
// absolute, else $HOME/.local/share. Refused as NotFound when neither is
// usable, or as the variable's NotUtf8 when the one read is not UTF-8.
Result<std::string> data_base_dir();

// The text that says why data_base_dir() failed: "environment variable not
// found", or "environment variable was not valid unicode: " and the
// variable's value quoted, as the environment holds it.
std::string data_base_dir_failure_text(const Error& error);

// The lock's name for a base folder: "sorn-" and the first 32 hex digits of
// the SHA-256 of the folder's bytes as read (no normalisation).
std::string instance_lock_stem(const std::string& base_dir);

// At most this many connections from later copies are read at once; more
// wait in the socket's backlog until one of these ends.
inline constexpr std::size_t MAX_INSTANCE_REQUESTS = 8;
// A connection that has not sent its whole request within this time is
// closed.
inline constexpr unsigned INSTANCE_REQUEST_TIMEOUT_MS = 1000;

// What a request read from the socket amounts to so far.
enum class RequestStatus { NeedMore, Show, Ignore };

// One connection from a later copy, not yet read to its end.
class InstanceRequest {
 public:
  explicit InstanceRequest(int fd) : fd_(fd) {}
  ~InstanceRequest();
  InstanceRequest(const InstanceRequest&) = delete;
  InstanceRequest& operator=(const InstanceRequest&) = delete;

  int fd() const { return fd_; }
  // Reads what has arrived without waiting. Show only for exactly "show\n"
  // followed by the end of the stream; Ignore for anything else, for more
  // than 16 bytes and for a read error.
  RequestStatus read_available();

 private:
  int fd_;
  std::string received_;
};

// The first copy's hold on the session. Dropping it releases the lock and
// removes the socket.
class InstanceLock {
 public:
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The listening socket (non-blocking); readable when a later copy knocks.
  int listen_fd() const { return listen_fd_; }
  // Takes one waiting connection: nothing when none waits or when its peer
  // is another user (checked with SO_PEERCRED), which is closed at once.
  std::unique_ptr<InstanceRequest> accept_request();

 private:
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

// A copy runs already; it has been asked to present its main window (or
// could not be reached, which is not an error for the caller).
struct SecondCopy {};

using InstanceClaim = std::variant<std::unique_ptr<InstanceLock>, SecondCopy>;

// Claims the session for the base folder `base_dir`. The lock lives in
// `runtime_dir` when given, else in a 0700 "run" folder inside `data_dir`.
// Every descriptor is close-on-exec. A failure names the step and its errno;
// the path it concerned goes to the log.
Result<InstanceClaim> claim_instance(const std::string& base_dir,
                                     const std::optional<std::filesystem::path>& runtime_dir,
                                     const std::filesystem::path& data_dir);

// Whether a copy holds the lock for the base folder `base_dir` (looked up as
// claim_instance does), without knocking on its socket.
bool instance_running(const std::string& base_dir, const std::optional<std::filesystem::path>& runtime_dir,
                      const std::filesystem::path& data_dir);

// Whether this process's standard input is a terminal.
bool standard_input_is_terminal();

// $XDG_RUNTIME_DIR when it is set and absolute.
std::optional<std::filesystem::path> runtime_dir_from_environment();

}  // namespace platform
