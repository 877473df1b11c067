// File-system helpers that never follow a symbolic link and work relative to
// held folder descriptors. Every function reports failure as an errno value.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::fs {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

template <class T>
using FsResult = std::expected<T, int>;  // the error is an errno value

// A second descriptor of the same open file (close-on-exec).
FsResult<UniqueFd> duplicate(int fd);

// Opens an absolute path, refusing every symbolic link on the way (in any
// component, the last included). `flags` are open(2) flags; O_NOFOLLOW and
// O_CLOEXEC are always added.
FsResult<UniqueFd> open_no_symlinks(const std::string& absolute_path, int flags);

// Opens `relative` (components separated by "/") beneath the folder `dirfd`,
// never leaving it and never following a symbolic link. With O_CREAT the new
// item gets `mode`. Uses openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS where
// the kernel has it, one O_NOFOLLOW component at a time otherwise (and for
// paths longer than the kernel's path limit).
FsResult<UniqueFd> open_beneath(int dirfd, std::string_view relative, int flags, mode_t mode = 0);

// Creates the folder `relative` beneath `dirfd` (its parent must exist), with
// exactly `mode` whatever the umask; an existing item is EEXIST.
FsResult<void> make_folder_beneath(int dirfd, std::string_view relative, mode_t mode);

// The names in the folder `dirfd` ("." and ".." left out), read from its
// start through a duplicate of the descriptor; `dirfd` stays open.
FsResult<std::vector<std::string>> list_names(int dirfd);

// Bytes available to this user on the volume of `fd` (fstatvfs).
FsResult<std::uint64_t> available_bytes(int fd);

// Removes `name` inside the folder `parent_fd` and, if it is a folder, all its
// content, walking by descriptor and never following a link. A link is removed
// as itself.
FsResult<void> remove_tree_at(int parent_fd, std::string_view name);

// Raises this process's soft limit of open descriptors to its hard limit, so a
// deep folder walk that holds its chain of folders cannot run out. Idempotent.
void raise_open_file_limit() noexcept;

// True when the running kernel offers openat2.
bool have_openat2() noexcept;

// Reads exactly `size` bytes at `offset`; a file that ends first is ENODATA.
// Retries on EINTR.
FsResult<void> read_exact_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// Writes all of `size` bytes at the file's position. Retries on EINTR.
FsResult<void> write_all(int fd, const void* buffer, std::size_t size);
// Writes every byte of `pieces`, in order, at the file position, with as few
// system calls as the kernel allows (one for a few pieces).
FsResult<void> write_all(int fd, std::span<const std::span<const std::uint8_t>> pieces);

// Reads up to `size` bytes at the file's position; 0 at end of file.
FsResult<std::size_t> read_some(int fd, void* buffer, std::size_t size);

// What the system says of an open item (or of a path, not following a link).
struct FileStatus {
  enum class Type { Regular, Folder, Link, Other };
  Type type = Type::Other;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
};
FsResult<FileStatus> status(int fd);
FsResult<FileStatus> status_no_follow(const std::string& path);

// Opens the single name `name` inside the folder `dirfd` without following a
// link; O_NOFOLLOW and O_CLOEXEC are always added to `flags`.
FsResult<UniqueFd> open_at(int dirfd, const std::string& name, int flags);

// Creates the folder at `path` with `mode` (less the umask); an existing item
// is EEXIST.
FsResult<void> make_folder(const std::string& path, mode_t mode);

// Sets the permission bits of an open item to exactly `mode`.
FsResult<void> set_mode(int fd, mode_t mode);

// Flushes the file's data (and the metadata needed to read it) to the
// device. Retries on EINTR.
FsResult<void> sync_data(int fd);

// Starts writing the dirty pages of [offset, offset + length) of `fd` to the
// device without waiting for them. Durability still needs sync_data.
FsResult<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
// Waits until the pages of [offset, offset + length) of `fd` have been
// written to the device, writing any that are still dirty.
FsResult<void> wait_writeback(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace platform::fs
