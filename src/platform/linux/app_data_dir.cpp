#include "platform/app_data_dir.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/linux/failure.hpp"

namespace platform {
namespace {
constexpr std::string_view kLogTarget = "gromwellcap_sorn::application";
}  // namespace

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  logging::info(kLogTarget, "No home folder: HOME is unset and the user database has none");
  return fail(UserErrorKind::Files);
}

Result<std::filesystem::path> app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / APP_FOLDER_NAME;
  }
  auto home = home_dir();
  if (!home) return fail(UserErrorKind::Files);
  return *home / ".local" / "share" / APP_FOLDER_NAME;
}

Result<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return os_failure(kLogTarget, "realpath", errno, UserErrorKind::Files);
  return std::filesystem::path(resolved.get());
}

VoidResult create_private_directories(const std::filesystem::path& path) {
  if (path.empty()) return fail(UserErrorKind::Files);
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return os_failure(kLogTarget, "mkdir", errno, UserErrorKind::Files);
    struct stat st{};
    if (::stat(current.c_str(), &st) != 0) return os_failure(kLogTarget, "stat", errno, UserErrorKind::Files);
    if (!S_ISDIR(st.st_mode)) return os_failure(kLogTarget, "mkdir", ENOTDIR, UserErrorKind::Files);
  }
  return {};
}

VoidResult create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure(kLogTarget, "open", errno, UserErrorKind::Files);
  ::close(fd);
  return {};
}

namespace {
// -1 until keep_created_files_private runs; a plain lock-free atomic, so a
// child may read it between fork and exec.
std::atomic<int> start_umask{-1};
static_assert(std::atomic<int>::is_always_lock_free);
}  // namespace

void keep_created_files_private() {
  const mode_t before = ::umask(077);
  int unset = -1;
  start_umask.compare_exchange_strong(unset, static_cast<int>(before));
}

std::optional<mode_t> umask_at_start() noexcept {
  const int mask = start_umask.load();
  if (mask < 0) return std::nullopt;
  return static_cast<mode_t>(mask);
}

namespace {
int narrow_entry(const char* path, const struct stat* st, int type, FTW*) {
  if (st == nullptr || st->st_uid != ::geteuid()) return 0;
  if (type == FTW_D || type == FTW_DP || type == FTW_DNR) {
    if ((st->st_mode & 07777) != 0700) (void)::chmod(path, 0700);
  } else if (type == FTW_F && S_ISREG(st->st_mode)) {
    if ((st->st_mode & 077) != 0) (void)::chmod(path, st->st_mode & 0700);
  }
  return 0;
}
}  // namespace

void narrow_private_tree(const std::filesystem::path& folder) {
  // The top first, so nothing below can be swapped by another user while
  // the walk runs.
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  (void)::chmod(folder.c_str(), 0700);
  (void)::nftw(folder.c_str(), narrow_entry, 16, FTW_PHYS | FTW_MOUNT);
}

}  // namespace platform
