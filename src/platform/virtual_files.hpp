// Pasted files served before they arrive: a user-space file system mounted
// once per process, one read-only folder per offer, whose reads wait for the
// bytes of an incoming transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.hpp"

namespace platform {

// Why a read of pasted files gave no bytes.
enum class PasteError : std::uint8_t {
  Cancelled,  // the transfer was cancelled: ECANCELED
  Failed,     // the transfer failed or a staged file could not be read: EIO
};

// Where the bytes of an offer come from. Calls block; any thread.
class PasteSource {
 public:
  virtual ~PasteSource() = default;
  // Bytes of entry `index` at `offset` once they are there; 0 only at the end
  // of a finished file.
  virtual std::expected<std::size_t, PasteError> read_at(std::size_t index, std::uint64_t offset,
                                                        std::span<std::uint8_t> out) = 0;
  // Waits until entry `index` may be opened.
  virtual std::expected<void, PasteError> wait_file(std::size_t index) = 0;
};

struct PasteEntry {
  std::string relative_path;  // "/"-separated, already checked
  std::uint64_t size = 0;
  bool is_folder = false;
};

class PasteMount {
 public:
  virtual ~PasteMount() = default;
  // Adds a folder holding `entries` (parents before children) served from
  // `source`; returns its absolute path. Failure: UserErrorKind::Files.
  virtual Result<std::string> add_offer(std::vector<PasteEntry> entries, std::shared_ptr<PasteSource> source) = 0;
  // Removes an offer's folder; files still open keep reading.
  virtual void remove_offer(const std::string& path) = 0;
};

// Mounts the pasted-files system at `folder` (created 0700; a stale mount
// there is detached first) on a thread of its own. Fails (Files) when FUSE
// is missing or the mount is refused; callers then fall back to handing out
// files once they are complete.
Result<std::unique_ptr<PasteMount>> mount_paste_folder(const std::string& folder);

// The mount point for this user: $XDG_RUNTIME_DIR/wickerfrond/paste, or
// nothing when $XDG_RUNTIME_DIR is not set.
std::optional<std::string> paste_mount_folder();

}  // namespace platform
