/*
 * Creates one transfer's staging folder under the paste cache and tracks how much of each entry is
 * on disk, so that paste-side readers can block until bytes may be handed out.
 * prepare_incoming_paste checks the offered list, and prepare_staging builds the folder and its
 * subfolders. The resulting ProgressiveReceive is fed by set_file_progress, mark_file_complete and
 * mark_all_complete while readers call read_at and wait_file. Receive state is guarded by mutex_
 * and announced on changed_; cached reader descriptors sit under a separate open_mutex_.
 * purge_stale_staging removes leftover staging folders that no live transfer keeps.
 */
#include "files/progressive.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "files/manifest.hpp"
#include "files/detail/failure.hpp"
#include "files/path_rule.hpp"
#include "runtime/random.hpp"

namespace files {

using platform::fs::UniqueFd;

// ---------------------------------------------------------------- staging

StagingFolder::~StagingFolder() {
  // The folder's own descriptor is closed before its tree is removed by name beneath cache_fd_.
  // The removal result is ignored, and an empty cache_fd_ skips removal.
  root_fd_.reset();
  if (cache_fd_) (void)platform::fs::remove_tree_at(cache_fd_.get(), name_);
}

Result<UniqueFd> StagingFolder::create_file(const std::string& relative_path) const {
  // O_EXCL makes an existing item fail instead of being truncated. The mode given to open is
  // filtered by the umask, so set_mode then forces exactly STAGED_FILE_MODE.
  auto fd = platform::fs::open_beneath(root_fd_.get(), relative_path, O_WRONLY | O_CREAT | O_EXCL, STAGED_FILE_MODE);
  if (!fd) return detail::os_failure("openat", fd.error());
  if (auto set = platform::fs::set_mode(fd->get(), STAGED_FILE_MODE); !set)
    return detail::os_failure("fchmod", set.error());
  return std::move(*fd);
}

// ---------------------------------------------------------------- receive

namespace {

// Walks backward, so the first File found is the last in manifest order: for [File, Dir, File,
// Dir] this gives 2. A manifest of folders only gives nothing, and then no entry waits for
// all_done_.
std::optional<std::size_t> find_last_file(const protocol::Manifest& m) {
  for (std::size_t i = m.entries.size(); i-- > 0;)
    if (m.entries[i].kind == protocol::EntryKind::File) return i;
  return std::nullopt;
}

}  // namespace

// staging_root_ and last_file_index_ are computed from staging_ and manifest_, which are declared,
// and so initialized, before them. received_ and complete_ hold one slot per entry, folders
// included, so they are indexed like the manifest.
ProgressiveReceive::ProgressiveReceive(protocol::Manifest manifest, std::unique_ptr<StagingFolder> staging,
                                       runtime::CancellationToken token)
    : manifest_(std::move(manifest)),
      staging_(std::move(staging)),
      staging_root_(staging_->root()),
      last_file_index_(find_last_file(manifest_)),
      token_(std::move(token)),
      received_(manifest_.entries.size(), 0),
      complete_(manifest_.entries.size(), false) {}

ProgressiveReceive::~ProgressiveReceive() = default;

VoidResult ProgressiveReceive::set_file_progress(std::size_t index, std::uint64_t bytes_written) {
  {
    std::lock_guard lock(mutex_);
    if (index >= received_.size()) return fail(UserErrorKind::Protocol);
    // Progress may only grow and stay within the declared size. Going from 100 to 80 bytes, or
    // past size, is a protocol failure and leaves the count unchanged.
    if (bytes_written < received_[index] || bytes_written > manifest_.entries[index].size)
      return fail(UserErrorKind::Protocol);
    received_[index] = bytes_written;
  }
  // Notifies after the lock is released, so woken readers do not at once block on mutex_.
  changed_.notify_all();
  return {};
}

void ProgressiveReceive::mark_file_complete(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    // An out-of-range index is ignored here, whereas set_file_progress reports it.
    if (index >= complete_.size()) return;
    complete_[index] = true;
  }
  changed_.notify_all();
}

VoidResult ProgressiveReceive::mark_all_complete() {
  {
    std::lock_guard lock(mutex_);
    // A cancel seen only through the token (cancelled_ still false) also refuses, so all_done_ is
    // never set once cancellation has begun.
    if (cancelled_ || token_.is_cancelled()) return fail(UserErrorKind::State);
    all_done_ = true;
  }
  changed_.notify_all();
  return {};
}

bool ProgressiveReceive::is_complete() const {
  std::lock_guard lock(mutex_);
  return all_done_ && !cancelled_;
}

void ProgressiveReceive::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  // The token is cancelled outside mutex_. Readers test both cancelled_ and the token, and the
  // notify wakes them now rather than after a wait slice.
  token_.cancel();
  changed_.notify_all();
}

// Called with mutex_ held. The last file also needs all_done_: with last index 2, complete_[2]
// true and all_done_ false, it is not finished, so its final byte stays withheld until the end
// marker.
bool ProgressiveReceive::finished_locked(std::size_t index) const {
  if (!complete_[index]) return false;
  if (last_file_index_ && *last_file_index_ == index) return all_done_;
  return true;
}

std::expected<std::size_t, SourceError> ProgressiveReceive::wait_for_bytes(std::size_t index, std::uint64_t offset,
                                                                          std::size_t wanted) {
  // An index past the manifest is reported as Cancelled without taking the lock.
  if (index >= manifest_.entries.size()) return std::unexpected(SourceError::Cancelled);
  const std::uint64_t size = manifest_.entries[index].size;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (cancelled_ || token_.is_cancelled()) return std::unexpected(SourceError::Cancelled);
    const std::uint64_t received = received_[index];
    if (finished_locked(index)) {
      // A finished file gives what remains; at or past its size this is 0, end of file. For size
      // 1000 and all 1000 bytes received, offset 999 gives 1 and offset 1000 gives 0.
      if (offset < received) return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, received - offset));
      if (offset >= size) return 0;
    } else {
      // Until finished, a reader gets at most size - 1 bytes. For size 1000 with 1000 received,
      // limit is 999: offset 900 asking for 200 gets 99, and offset 999 waits. An unfinished empty
      // file always waits.
      const std::uint64_t limit = std::min<std::uint64_t>(received, size == 0 ? 0 : size - 1);
      if (offset < limit) return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, limit - offset));
    }
    // The timed wait notices a token cancelled elsewhere within one slice, even when nothing
    // notifies changed_.
    changed_.wait_for(lock, wait_slice_);
  }
}

std::expected<std::size_t, SourceError> ProgressiveReceive::read_at(std::size_t index, std::uint64_t offset,
                                                                   std::span<std::uint8_t> out) {
  auto n = wait_for_bytes(index, offset, out.size());
  if (!n) return n;
  // A zero grant (end of file or an empty span) returns without opening the file.
  if (*n == 0) return 0;
  auto fd = reader_fd(index);
  if (!fd) return std::unexpected(SourceError::Failed);
  // The shared_ptr keeps the descriptor open for this read even if its cache slot is reused
  // meanwhile.
  if (!platform::fs::read_exact_at(fd->get(), out.data(), *n, offset)) return std::unexpected(SourceError::Failed);
  return *n;
}

// The cache is looked up under open_mutex_, but the open itself runs outside it, so a slow open
// stalls no other reader.
std::shared_ptr<const UniqueFd> ProgressiveReceive::reader_fd(std::size_t index) {
  {
    std::lock_guard lock(open_mutex_);
    for (const auto& open : open_files_)
      if (open.fd && open.index == index) return open.fd;
  }
  auto fd = platform::fs::open_beneath(staging_->root_fd(), manifest_.entries[index].relative_path, O_RDONLY);
  // A failed open yields null, which read_at reports as Failed.
  if (!fd) return nullptr;
  auto shared = std::make_shared<const UniqueFd>(std::move(*fd));
  std::lock_guard lock(open_mutex_);
  // Another reader may have opened it meanwhile: one is kept.
  for (const auto& open : open_files_)
    if (open.fd && open.index == index) return open.fd;
  // A descriptor a reader still uses stays open until that read is done.
  open_files_[next_open_slot_] = OpenFile{index, shared};
  // Slots are reused round-robin: after four distinct files, a fifth replaces the one in slot 0.
  next_open_slot_ = (next_open_slot_ + 1) % kOpenFiles;
  return shared;
}

std::expected<void, SourceError> ProgressiveReceive::wait_file(std::size_t index) {
  // Only an empty file waits here. wait_for_bytes(index, 0, 0) returns once it is finished,
  // because offset 0 >= size 0. Non-empty files are held back by read_at itself.
  if (index < manifest_.entries.size() && manifest_.entries[index].size == 0) {
    auto r = wait_for_bytes(index, 0, 0);
    if (!r) return std::unexpected(r.error());
  }
  if (token_.is_cancelled()) return std::unexpected(SourceError::Aborted);
  return {};
}

// ---------------------------------------------------------------- preparation

namespace progressive {
namespace {

// Linux names are limited to 255 bytes (the manifest rule counts UTF-16 units).
bool components_fit(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // Compares byte length with NAME_MAX. The loop condition start <= size also visits the
    // component after a trailing slash, which is empty and so fits.
    if (slash - start > NAME_MAX) return false;
    start = slash + 1;
  }
  return true;
}

// The paste side's own rule for the list it offers: 1 to 100,000 entries, each
// path valid and at most 259 UTF-16 units, no path twice, folders of size 0.
bool virtual_file_list_ok(const protocol::Manifest& m) {
  if (m.entries.empty() || m.entries.size() > MAX_MANIFEST_ENTRIES) return false;
  // The set holds views into m's strings, which stay valid while m is referenced.
  std::unordered_set<std::string_view> seen;
  seen.reserve(m.entries.size() * 2);
  for (const auto& e : m.entries) {
    if (!check_relative_path(e.relative_path)) return false;
    // Checked after check_relative_path, which already refuses invalid UTF-8, so utf16_units is
    // not negative here.
    if (utf16_units(e.relative_path) > 259) return false;
    if (!seen.insert(e.relative_path).second) return false;
    if (e.kind == protocol::EntryKind::Directory && e.size != 0) return false;
  }
  return true;
}

// Depth of a path, used to order folder creation.
std::size_t slash_count(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '/')); }

// mkdir -p, new folders private to the user.
bool make_folders(const std::string& path) {
  // Needs an absolute path, and creates each prefix in turn: "/a/b" makes "/a", then "/a/b".
  // EEXIST passes, even for an existing non-folder, so prepare_staging checks the type afterwards.
  // Existing folders keep their mode.
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  while (true) {
    auto slash = path.find('/', pos);
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty()) {
      const auto made = platform::fs::make_folder(prefix, STAGING_FOLDER_MODE);
      if (!made && made.error() != EEXIST) return false;
    }
    if (slash == std::string::npos) return true;
    pos = slash + 1;
  }
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // Empty components are dropped, so "/x//y/" gives ["x", "y"] and absolute paths compare by
    // component.
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// True when `keep` equals `folder` or lies inside it, component by component.
bool holds(const std::vector<std::string_view>& folder, std::string_view keep) {
  // folder ["c", "u.partial"] holds "/c/u.partial/f" but not "/c/u.partialx", because whole
  // components are compared, not prefixes of text.
  auto k = components(keep);
  if (k.size() < folder.size()) return false;
  return std::equal(folder.begin(), folder.end(), k.begin());
}

}  // namespace

Result<std::uint64_t> free_disk_space(const std::string& folder) {
  auto fd = platform::fs::open_no_symlinks(folder, O_PATH | O_DIRECTORY);
  if (!fd) {
    // Falls back to a read-only folder open when the O_PATH open fails.
    fd = platform::fs::open_no_symlinks(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) return detail::os_failure("open", fd.error());
  }
  auto bytes = platform::fs::available_bytes(fd->get());
  if (!bytes) return detail::os_failure("fstatvfs", bytes.error());
  return *bytes;
}

Result<std::unique_ptr<StagingFolder>> prepare_staging(const std::string& paste_cache,
                                                       const protocol::Manifest& manifest) {
  if (!validate_manifest(manifest, manifest.source_device)) return fail(UserErrorKind::Protocol);
  // Byte length is checked separately, since the manifest rule counts UTF-16 units. 200 CJK
  // characters are 200 units but 600 UTF-8 bytes, so they pass the manifest and are refused here.
  for (const auto& e : manifest.entries)
    if (!components_fit(e.relative_path))
      return detail::refused("a name longer than the file system allows");

  if (!make_folders(paste_cache)) return detail::refused("the paste cache folder cannot be made");
  // The cache is reopened without reparse and then checked to be a folder, because make_folders
  // accepts any existing item.
  auto cache = open_without_reparse(paste_cache);
  if (!cache) return fail(cache.error());
  const auto cache_status = platform::fs::status(cache->get());
  if (!cache_status) return detail::os_failure("fstat", cache_status.error());
  if (cache_status->type != platform::fs::FileStatus::Type::Folder)
    return detail::refused("the paste cache is not a folder");

  // A fresh random name that matches the pattern purge_stale_staging looks for.
  std::string name = runtime::new_uuid_v4() + ".partial";
  if (auto made = platform::fs::make_folder_beneath(cache->get(), name, STAGING_FOLDER_MODE); !made)
    return detail::os_failure("mkdirat", made.error());
  auto root_fd = platform::fs::open_beneath(cache->get(), name, O_RDONLY | O_DIRECTORY);
  if (!root_fd) return detail::os_failure("openat", root_fd.error());  // the empty folder is left for the purge
  // Trailing slashes are trimmed, so "/cache//" gives "/cache/<name>".
  std::string root = paste_cache;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  root += "/" + name;
  // From here the folder belongs to the StagingFolder: any failure removes it.
  auto folder = std::make_unique<StagingFolder>(root, name, std::move(*cache), std::move(*root_fd));

  auto free = platform::fs::available_bytes(folder->root_fd());
  if (!free) return detail::os_failure("fstatvfs", free.error());
  std::uint64_t needed;
  // Overflow saturates, so a total_bytes near UINT64_MAX demands everything instead of wrapping to
  // a small need.
  if (__builtin_add_overflow(manifest.total_bytes, STAGING_HEADROOM, &needed)) needed = UINT64_MAX;
  if (*free < needed) return detail::refused("not enough free space for the transfer");

  std::vector<const protocol::Entry*> folders;
  for (const auto& e : manifest.entries)
    if (e.kind == protocol::EntryKind::Directory) folders.push_back(&e);
  // The stable sort by depth puts "a" (0 slashes) before "a/b" (1), and folders of equal depth
  // keep manifest order.
  std::stable_sort(folders.begin(), folders.end(), [](const protocol::Entry* a, const protocol::Entry* b) {
    return slash_count(a->relative_path) < slash_count(b->relative_path);
  });
  for (const auto* e : folders) {
    auto made = platform::fs::make_folder_beneath(folder->root_fd(), e->relative_path, STAGING_FOLDER_MODE);
    if (!made) return detail::os_failure("mkdirat", made.error());
  }
  return folder;
}

Result<std::shared_ptr<ProgressiveReceive>> prepare_incoming_paste(const std::string& paste_cache,
                                                                   protocol::Manifest manifest,
                                                                   runtime::CancellationToken token) {
  // The paste side's own list rule runs before prepare_staging's validation and touches no disk.
  if (!virtual_file_list_ok(manifest)) return fail(UserErrorKind::Protocol);
  auto staging = prepare_staging(paste_cache, manifest);
  if (!staging) return fail(staging.error());
  return std::make_shared<ProgressiveReceive>(std::move(manifest), std::move(*staging), std::move(token));
}

VoidResult purge_stale_staging(const std::string& paste_cache, const std::vector<std::string>& keep,
                               std::chrono::nanoseconds max_age) {
  // When the cache cannot be stat'ed, for example when it does not exist, nothing is purged and
  // the call succeeds.
  if (!platform::fs::status_no_follow(paste_cache)) return {};
  auto cache = open_without_reparse(paste_cache);
  if (!cache) return fail(cache.error());

  auto listed = platform::fs::list_names(cache->get());
  if (!listed) return detail::os_failure("list_names", listed.error());
  const std::vector<std::string>& names = *listed;

  std::string cache_path = paste_cache;
  while (cache_path.size() > 1 && cache_path.back() == '/') cache_path.pop_back();
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    // Names that are not valid UTF-8 are skipped.
    if (utf16_units(name) < 0) continue;
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string_view stem(name.data(), dot);
    std::string_view ext(name.data() + dot + 1, name.size() - dot - 1);
    // The last dot splits the name, so only "<uuid>.partial" and "<uuid>.ready" names go on.
    if (!is_uuid_text(stem) || (ext != "partial" && ext != "ready")) continue;

    const std::string child_path = cache_path + "/" + name;
    const auto child_parts = components(child_path);
    // Matches by component, so a keep path inside a staging folder protects that whole folder.
    bool kept = std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return holds(child_parts, k); });
    if (kept) continue;

    // O_NONBLOCK keeps the open from hanging on a FIFO that carries such a name.
    auto child = platform::fs::open_at(cache->get(), name, O_RDONLY | O_NONBLOCK);
    if (!child) continue;  // a link among them
    const auto st = platform::fs::status(child->get());
    if (!st) return fail(UserErrorKind::Files);
    // The descriptor is closed before the tree is removed by name.
    child->reset();
    const auto written = st->modified;
    if (st->type != platform::fs::FileStatus::Type::Folder || written >= now) continue;
    // The age must exceed max_age strictly: with 24 h, a folder written exactly 24 h ago stays.
    if (now - written <= max_age) continue;
    // The first failed removal ends the purge; later names are not looked at.
    if (!platform::fs::remove_tree_at(cache->get(), name)) return fail(UserErrorKind::Files);
  }
  return {};
}

}  // namespace progressive
}  // namespace files
