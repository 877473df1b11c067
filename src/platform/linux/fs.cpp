#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

namespace platform::fs {

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// 0 unknown, 1 available, 2 missing.
std::atomic<int> g_openat2_state{0};

int sys_openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// openat2 or -1 with errno ENOSYS when the kernel lacks it.
int try_openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  if (g_openat2_state.load(std::memory_order_relaxed) == 2) {
    errno = ENOSYS;
    return -1;
  }
  int fd;
  do {
    fd = sys_openat2(dirfd, path, flags, mode, resolve);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && !(flags & O_NONBLOCK));
  if (fd < 0 && errno == ENOSYS) {
    g_openat2_state.store(2, std::memory_order_relaxed);
  } else if (fd >= 0 || errno != ENOSYS) {
    g_openat2_state.store(1, std::memory_order_relaxed);
  }
  return fd;
}

int openat_retry(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

bool is_bad_component(std::string_view c) { return c.empty() || c == "." || c == ".."; }

// Walks `parts` (all but the last) beneath `dirfd` one O_NOFOLLOW folder at a
// time and opens the last with `flags`.
FsResult<UniqueFd> walk_open(int dirfd, const std::vector<std::string_view>& parts, int flags, mode_t mode) {
  UniqueFd held;
  int current = dirfd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    int fd = openat_retry(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    held = UniqueFd(fd);
    current = fd;
  }
  std::string last(parts.back());
  int fd = openat_retry(current, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

}  // namespace

FsResult<UniqueFd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  return UniqueFd(copy);
}

bool have_openat2() noexcept {
  int state = g_openat2_state.load(std::memory_order_relaxed);
  if (state == 0) {
    int fd = sys_openat2(AT_FDCWD, "/", O_PATH | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) ::close(fd);
    state = (fd < 0 && errno == ENOSYS) ? 2 : 1;
    g_openat2_state.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

FsResult<UniqueFd> open_no_symlinks(const std::string& absolute_path, int flags) {
  if (absolute_path.empty() || absolute_path.front() != '/') return std::unexpected(EINVAL);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (absolute_path.size() < PATH_MAX) {
    int fd = try_openat2(AT_FDCWD, absolute_path.c_str(), flags, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOSYS) return std::unexpected(errno);
  }
  int root = openat_retry(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (root < 0) return std::unexpected(errno);
  UniqueFd root_fd(root);
  std::string_view rest(absolute_path);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) {
    int fd = openat_retry(AT_FDCWD, "/", flags & ~O_NOFOLLOW, 0);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }
  std::vector<std::string_view> parts;
  for (auto p : split(rest))
    if (!p.empty() && p != ".") parts.push_back(p);
  for (auto p : parts)
    if (p == "..") return std::unexpected(EXDEV);
  if (parts.empty()) return std::unexpected(EINVAL);
  return walk_open(root_fd.get(), parts, flags, 0);
}

FsResult<UniqueFd> open_beneath(int dirfd, std::string_view relative, int flags, mode_t mode) {
  auto parts = split(relative);
  for (auto p : parts)
    if (is_bad_component(p)) return std::unexpected(EINVAL);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (relative.size() < PATH_MAX) {
    std::string path(relative);
    int fd = try_openat2(dirfd, path.c_str(), flags, mode,
                         RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOSYS) return std::unexpected(errno);
  }
  return walk_open(dirfd, parts, flags, mode);
}

FsResult<void> make_folder_beneath(int dirfd, std::string_view relative, mode_t mode) {
  auto parts = split(relative);
  for (auto p : parts)
    if (is_bad_component(p)) return std::unexpected(EINVAL);
  UniqueFd parent;
  int parent_fd = dirfd;
  if (parts.size() > 1) {
    auto slash = relative.rfind('/');
    auto opened = open_beneath(dirfd, relative.substr(0, slash), O_PATH | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    parent = std::move(*opened);
    parent_fd = parent.get();
  }
  std::string name(parts.back());
  if (::mkdirat(parent_fd, name.c_str(), mode) != 0) return std::unexpected(errno);
  // The umask may have taken bits away; set the mode exactly.
  int fd = openat_retry(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd created(fd);
  if (::fchmod(created.get(), mode) != 0) return std::unexpected(errno);
  return {};
}

FsResult<std::vector<std::string>> list_names(int dirfd) {
  int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    int e = errno;
    ::close(dup_fd);
    return std::unexpected(e);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      int e = errno;
      ::closedir(dir);
      if (e != 0) return std::unexpected(e);
      return names;
    }
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

FsResult<std::uint64_t> available_bytes(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::unexpected(errno);
  unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  if (bytes > UINT64_MAX) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

FsResult<void> remove_tree_at(int parent_fd, std::string_view name_view) {
  std::string name(name_view);
  if (is_bad_component(name) || name.find('/') != std::string::npos) return std::unexpected(EINVAL);
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return std::unexpected(errno);
    return {};
  }
  struct Frame {
    DIR* dir;
    std::string name;  // in the parent frame's folder (or parent_fd)
  };
  std::vector<Frame> stack;
  auto close_all = [&] {
    for (auto& f : stack) ::closedir(f.dir);
    stack.clear();
  };
  auto open_dir = [&](int at, const std::string& n) -> FsResult<DIR*> {
    int fd = openat_retry(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    return d;
  };
  auto first = open_dir(parent_fd, name);
  if (!first) return std::unexpected(first.error());
  stack.push_back({*first, name});
  while (!stack.empty()) {
    Frame& top = stack.back();
    int dfd = ::dirfd(top.dir);
    errno = 0;
    dirent* ent = ::readdir(top.dir);
    if (!ent) {
      if (errno != 0) {
        int e = errno;
        close_all();
        return std::unexpected(e);
      }
      std::string done = std::move(top.name);
      ::closedir(top.dir);
      stack.pop_back();
      int at = stack.empty() ? parent_fd : ::dirfd(stack.back().dir);
      if (::unlinkat(at, done.c_str(), AT_REMOVEDIR) != 0) {
        int e = errno;
        close_all();
        return std::unexpected(e);
      }
      continue;
    }
    std::string child(ent->d_name);
    if (child == "." || child == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat cst {};
      if (::fstatat(dfd, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        close_all();
        return std::unexpected(e);
      }
      is_dir = S_ISDIR(cst.st_mode);
    }
    if (is_dir) {
      auto sub = open_dir(dfd, child);
      if (!sub) {
        close_all();
        return std::unexpected(sub.error());
      }
      stack.push_back({*sub, std::move(child)});
    } else if (::unlinkat(dfd, child.c_str(), 0) != 0) {
      int e = errno;
      close_all();
      return std::unexpected(e);
    }
  }
  return {};
}

void raise_open_file_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

FsResult<void> read_exact_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(ENODATA);
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

FsResult<void> write_all(int fd, const void* buffer, std::size_t size) {
  auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

FsResult<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

namespace {
FileStatus to_status(const struct stat& st) {
  FileStatus out;
  out.type = S_ISREG(st.st_mode)   ? FileStatus::Type::Regular
             : S_ISDIR(st.st_mode) ? FileStatus::Type::Folder
             : S_ISLNK(st.st_mode) ? FileStatus::Type::Link
                                   : FileStatus::Type::Other;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}
}  // namespace

FsResult<FileStatus> status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return to_status(st);
}

FsResult<FileStatus> status_no_follow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return to_status(st);
}

FsResult<UniqueFd> open_at(int dirfd, const std::string& name, int flags) {
  const int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

FsResult<void> make_folder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(errno);
  return {};
}

FsResult<void> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return std::unexpected(errno);
  return {};
}

FsResult<void> write_all(int fd, std::span<const std::span<const std::uint8_t>> pieces) {
  constexpr std::size_t kMaxVectors = 64;
  iovec vectors[kMaxVectors];
  std::size_t next = 0;    // first piece not yet handed to writev
  std::size_t skipped = 0;  // bytes of that piece already written
  while (next < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = next; i < pieces.size() && count < kMaxVectors; ++i) {
      const std::size_t from = i == next ? skipped : 0;
      if (pieces[i].size() == from) continue;
      vectors[count++] = iovec{const_cast<std::uint8_t*>(pieces[i].data() + from), pieces[i].size() - from};
    }
    if (count == 0) return {};
    const ssize_t n = ::writev(fd, vectors, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Moves past what was written.
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].size() - skipped) {
      left -= pieces[next].size() - skipped;
      skipped = 0;
      ++next;
    }
    skipped += left;
  }
  return {};
}

FsResult<void> sync_data(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return {};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

namespace {

FsResult<void> sync_range(int fd, std::uint64_t offset, std::uint64_t length, unsigned int flags) {
  if (length == 0) return {};
  for (;;) {
    if (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), flags) == 0) return {};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace

FsResult<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  return sync_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

FsResult<void> wait_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  return sync_range(fd, offset, length,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

}  // namespace platform::fs
