// Staging folders for incoming transfers, their purge, and the shared state
// through which the paste side reads files while they are still arriving.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "protocol/manifest.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/error.hpp"

namespace files {

// The largest file-channel data frame and the largest progressive read.
inline constexpr std::size_t FILE_CHUNK_SIZE = 61'440;
// Free space required beyond a manifest's total_bytes.
inline constexpr std::uint64_t STAGING_HEADROOM = 16'777'216;
// A staging folder whose last write is older than this is stale.
inline constexpr std::chrono::nanoseconds STAGING_MAX_AGE = std::chrono::seconds(86'400);
// The longest a reader sleeps before looking at the receive's token again.
inline constexpr std::chrono::milliseconds PROGRESSIVE_WAIT_SLICE{500};
// Staging folders are private to the user; so are received files.
inline constexpr mode_t STAGING_FOLDER_MODE = 0700;
inline constexpr mode_t STAGED_FILE_MODE = 0600;

// One transfer's folder inside paste-cache, named "<uuid>.partial", with the
// folders it holds open. Destroying it removes the folder and its content
// (walking by descriptor, never following a link; a failure is left for the
// purge).
class StagingFolder {
 public:
  StagingFolder(std::string root, std::string name, platform::fs::UniqueFd cache_fd, platform::fs::UniqueFd root_fd)
      : root_(std::move(root)), name_(std::move(name)), cache_fd_(std::move(cache_fd)), root_fd_(std::move(root_fd)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  // The folder's absolute path.
  const std::string& root() const noexcept { return root_; }
  // The folder's descriptor: everything inside is reached beneath it.
  int root_fd() const noexcept { return root_fd_.get(); }

  // Creates the file `relative_path` inside as new (an existing item, a link
  // on the way, or a path leaving the folder is refused), mode 0600, open for
  // writing. Failure: UserErrorKind::Files.
  Result<platform::fs::UniqueFd> create_file(const std::string& relative_path) const;

 private:
  std::string root_;
  std::string name_;
  platform::fs::UniqueFd cache_fd_;
  platform::fs::UniqueFd root_fd_;
};

// Why a progressive read or wait gave no bytes.
enum class SourceError : std::uint8_t {
  Cancelled,  // the receive was cancelled (or the index is out of range)
  Aborted,    // wait_file: the receive's token is cancelled
  Failed,     // the staged file could not be opened or read
};

// What the paste side sees of an incoming transfer. Calls block; any thread.
class ProgressiveSource {
 public:
  virtual ~ProgressiveSource() = default;
  // Copies bytes of entry `index` at `offset` into `out` once they may be
  // given out; 0 is end of file (only for a finished file).
  virtual std::expected<std::size_t, SourceError> read_at(std::size_t index, std::uint64_t offset,
                                                         std::span<std::uint8_t> out) = 0;
  // Waits until entry `index` may be opened (an empty file waits until it is
  // finished).
  virtual std::expected<void, SourceError> wait_file(std::size_t index) = 0;
  // Abandons the transfer: every waiting and later read is cancelled.
  virtual void cancel() = 0;
};

// The shared state of one incoming transfer: the writer reports what is on
// disk, readers wait for it. A reader never gets a file's last byte before the
// file is whole and verified, nor the last file's last byte before the
// transfer's end marker arrived.
class ProgressiveReceive final : public ProgressiveSource {
 public:
  ProgressiveReceive(protocol::Manifest manifest, std::unique_ptr<StagingFolder> staging,
                     runtime::CancellationToken token);
  ~ProgressiveReceive() override;

  const protocol::Manifest& manifest() const noexcept { return manifest_; }
  const std::string& staging_root() const noexcept { return staging_root_; }
  const StagingFolder& staging() const noexcept { return *staging_; }
  std::optional<std::size_t> last_file_index() const noexcept { return last_file_index_; }
  const runtime::CancellationToken& token() const noexcept { return token_; }

  // Writer side; never waits.
  VoidResult set_file_progress(std::size_t index, std::uint64_t bytes_written);
  void mark_file_complete(std::size_t index);
  VoidResult mark_all_complete();
  bool is_complete() const;

  // Either side.
  void cancel() override;

  // Reader side; these block.
  std::expected<std::size_t, SourceError> wait_for_bytes(std::size_t index, std::uint64_t offset, std::size_t wanted);
  std::expected<std::size_t, SourceError> read_at(std::size_t index, std::uint64_t offset,
                                                 std::span<std::uint8_t> out) override;
  std::expected<void, SourceError> wait_file(std::size_t index) override;

  // How long a reader sleeps between looks at the token; tests shorten it.
  void set_wait_slice(std::chrono::milliseconds slice) noexcept { wait_slice_ = slice; }

 private:
  bool finished_locked(std::size_t index) const;

  const protocol::Manifest manifest_;
  const std::unique_ptr<StagingFolder> staging_;
  const std::string staging_root_;
  const std::optional<std::size_t> last_file_index_;
  const runtime::CancellationToken token_;
  std::chrono::milliseconds wait_slice_ = PROGRESSIVE_WAIT_SLICE;

  // The staged file of entry `index` open for reading: opened beneath the
  // staging folder once and kept among the last few opened, so a reader
  // going through a file does not open it again for every piece.
  std::shared_ptr<const platform::fs::UniqueFd> reader_fd(std::size_t index);

  struct OpenFile {
    std::size_t index = 0;
    std::shared_ptr<const platform::fs::UniqueFd> fd;
  };
  static constexpr std::size_t kOpenFiles = 4;
  std::mutex open_mutex_;
  std::array<OpenFile, kOpenFiles> open_files_;
  std::size_t next_open_slot_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> received_;
  std::vector<bool> complete_;
  bool all_done_ = false;
  bool cancelled_ = false;
};

namespace progressive {

// Bytes available to this user on the volume holding `folder` (fstatvfs).
// Failure: UserErrorKind::Files.
Result<std::uint64_t> free_disk_space(const std::string& folder);

// Prepares the staging folder of an accepted manifest: validates it, checks
// every name fits the file system (255 bytes), creates paste-cache if needed,
// a new "<uuid>.partial" folder (0700) inside, checks free space for
// total_bytes plus 16 MiB, and creates every folder entry (parents first).
// Blocking. Errors: Protocol (manifest refused), Files.
Result<std::unique_ptr<StagingFolder>> prepare_staging(const std::string& paste_cache,
                                                       const protocol::Manifest& manifest);

// prepare_staging, then the shared receive state over it. Blocking.
Result<std::shared_ptr<ProgressiveReceive>> prepare_incoming_paste(const std::string& paste_cache,
                                                                   protocol::Manifest manifest,
                                                                   runtime::CancellationToken token);

// Removes "<uuid>.partial" and "<uuid>.ready" folders in paste-cache whose last
// write is older than `max_age`, except those holding a path of `keep`. Links
// are never followed or removed. paste-cache missing: success. Blocking.
// Failure: UserErrorKind::Files (the purge stops there).
VoidResult purge_stale_staging(const std::string& paste_cache, const std::vector<std::string>& keep,
                               std::chrono::nanoseconds max_age = STAGING_MAX_AGE);

}  // namespace progressive
}  // namespace files
