#include "platform/log_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/app_data_dir.hpp"
#include "platform/fs.hpp"

namespace platform {
namespace {

std::unexpected<Error> folder_failure(int os_error) {
  return fail(UserErrorKind::Files, "log folder", std::error_code(os_error, std::generic_category()));
}

class HeldLogFolder final : public logging::LogFolder {
 public:
  HeldLogFolder(std::filesystem::path path, fs::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::filesystem::path& path() const override { return path_; }

  Result<std::FILE*> open_for_append(const std::string& name) override {
    // O_NONBLOCK: a FIFO at the name must not hold the program up; it is
    // refused below with everything else that is not a regular file.
    auto opened = fs::open_beneath(fd_.get(), name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600);
    if (!opened) return file_failure(opened.error());
    const int fd = opened->get();
    struct stat st{};
    if (::fstat(fd, &st) != 0) return file_failure(errno);
    if (!S_ISREG(st.st_mode)) return file_failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // Another name for a file elsewhere would carry the log (and the mode
    // below) out of the folder.
    if (st.st_nlink != 1) return file_failure(EMLINK);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return file_failure(errno);
    // The user's alone, whatever the umask (the program's umask already
    // makes it so as it is created).
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return file_failure(errno);
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) return file_failure(errno);
    (void)opened->release();
    return file;
  }

  std::vector<std::string> regular_file_names() override {
    std::vector<std::string> regular;
    auto names = fs::list_names(fd_.get());
    if (!names) return regular;
    for (auto& name : *names) {
      struct stat st{};
      if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        regular.push_back(std::move(name));
    }
    return regular;
  }

  void remove_regular_file(const std::string& name) override {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return;
    struct stat st{};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    // Relative to the held folder: whatever the name has become since, this
    // removes that name in this folder (a link as itself), never a folder.
    (void)::unlinkat(fd_.get(), name.c_str(), 0);
  }

 private:
  static std::unexpected<Error> file_failure(int os_error) {
    return fail(UserErrorKind::Files, "log file", std::error_code(os_error, std::generic_category()));
  }

  std::filesystem::path path_;
  fs::UniqueFd fd_;
};

}  // namespace

Result<std::unique_ptr<logging::LogFolder>> open_log_folder(const std::filesystem::path& data_dir) {
  if (auto made = create_private_directories(data_dir); !made) {
    const std::error_code code = made.error().code();
    return folder_failure(code ? code.value() : ENOENT);
  }
  const int data_fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (data_fd < 0) return folder_failure(errno);
  const fs::UniqueFd data(data_fd);
  if (auto made = fs::make_folder_beneath(data.get(), LOG_FOLDER_NAME, 0700); !made && made.error() != EEXIST)
    return folder_failure(made.error());
  auto logs = fs::open_beneath(data.get(), LOG_FOLDER_NAME, O_RDONLY | O_DIRECTORY);
  if (!logs) {
    // A link is named as one, whatever it leads to.
    struct stat st{};
    const bool link = ::fstatat(data.get(), LOG_FOLDER_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return folder_failure(link ? ELOOP : logs.error());
  }
  return std::make_unique<HeldLogFolder>(data_dir / LOG_FOLDER_NAME, std::move(*logs));
}

}  // namespace platform
