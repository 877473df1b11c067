// The private key files (key_file.hpp), and the folder they go in unless
// another is given (default_key_file_dir).
#include "platform/linux/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/app_data_dir.hpp"
#include "platform/secret_protector.hpp"

namespace platform {

std::optional<std::filesystem::path> default_key_file_dir() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else {
    auto home = home_dir();
    if (!home) return std::nullopt;
    base = *home / ".local" / "state";
  }
  return base / APP_FOLDER_NAME / "identity-keys";
}

namespace key_file {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool create_key_file(const std::filesystem::path& dir, std::string_view installation_id,
                     std::span<const std::uint8_t, 32> key) {
  if (!create_private_directories(dir)) return false;
  const auto path = dir / (std::string(installation_id) + ".key");
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  if (!write_all(fd.get(), key.data(), key.size()) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    ::unlink(path.c_str());
    return false;
  }
  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return true;
}

bool read_key_file(const std::filesystem::path& dir, std::string_view installation_id,
                   runtime::SecretArray<32>& key) {
  const auto path = dir / (std::string(installation_id) + ".key");
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(key.size())) {
    return false;
  }
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace key_file

}  // namespace platform
