/*
 * Builds a manifest from copied absolute paths and checks any manifest against the transfer rules.
 * build_manifest walks each copied item depth-first with an explicit stack, opening every child
 * relative to its parent folder's descriptor. Files add their size and local path, folders add
 * their children to the stack, and anything else refuses the selection. The finished manifest is
 * sorted and passed through validate_manifest, the same check a received manifest gets, then
 * serialized to enforce the byte limit. A folder's descriptor is shared by its pending children
 * and closes once the last of them is opened.
 */
#include "files/manifest.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "files/detail/failure.hpp"
#include "files/path_rule.hpp"
#include "runtime/random.hpp"

namespace files {
namespace {

using platform::fs::UniqueFd;

// utf16_units returns -1 for malformed UTF-8.
bool valid_utf8(std::string_view s) { return utf16_units(s) >= 0; }

// A folder being listed during the walk, shared by its pending children so the
// walk holds only the chain of folders above the item it visits.
struct OpenFolder {
  UniqueFd fd;
};

// `units` is carried down from the parent, so each item needs to check only its own name and the
// running total.
struct WorkItem {
  std::shared_ptr<OpenFolder> parent;
  std::string name;           // in the parent folder
  std::string local_path;     // absolute
  std::string relative_path;  // in the manifest
  std::size_t units = 0;      // UTF-16 units of relative_path
};

Result<std::vector<std::string>> list_names(int dir_fd) {
  auto names = platform::fs::list_names(dir_fd);
  if (!names) return detail::os_failure("list_names", names.error());
  return std::move(*names);
}

// Splits an absolute path into its folder and final name (trailing "/" ignored).
bool split_final_name(const std::string& path, std::string& folder, std::string& name) {
  // For example, "/home/u/docs/" gives folder "/home/u" and name "docs", and "/a" gives "/" and
  // "a". "/" gives an empty name and is refused.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  name = p.substr(slash + 1);
  folder = slash == 0 ? "/" : p.substr(0, slash);
  return !(name.empty() || name == "." || name == "..");
}

}  // namespace

Result<UniqueFd> open_without_reparse(const std::string& local_path) {
  // O_NONBLOCK keeps opening a FIFO from blocking before its type is checked.
  auto opened = platform::fs::open_no_symlinks(local_path, O_RDONLY | O_NONBLOCK);
  if (!opened) return detail::os_failure("open", opened.error());
  const auto st = platform::fs::status(opened->get());
  if (!st) return detail::os_failure("fstat", st.error());
  if (st->type != platform::fs::FileStatus::Type::Regular && st->type != platform::fs::FileStatus::Type::Folder)
    return detail::refused("neither a file nor a folder");
  return std::move(*opened);
}

VoidResult validate_manifest(const protocol::Manifest& m, std::string_view expected_source_device) {
  const auto refuse = fail(UserErrorKind::Protocol);
  if (m.source_device != expected_source_device) return refuse;
  if (!is_uuid_text(m.transfer_id) || !is_uuid_text(m.event_id)) return refuse;
  if (m.entries.empty() || m.entries.size() > MAX_MANIFEST_ENTRIES) return refuse;
  if (m.top_level.empty() || m.top_level.size() > MAX_MANIFEST_ENTRIES) return refuse;

  // Views point into `m`'s strings; maps each path to its kind for the duplicate and parent
  // checks.
  std::unordered_map<std::string_view, protocol::EntryKind> kinds;
  kinds.reserve(m.entries.size() * 2);
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& e : m.entries) {
    if (!check_relative_path(e.relative_path)) return refuse;
    if (!kinds.emplace(e.relative_path, e.kind).second) return refuse;
    if (e.kind == protocol::EntryKind::Directory) {
      // A directory carries no size and no hash; a file's hash is optional but must be 64
      // lower-case hex digits when present.
      if (e.size != 0 || e.sha256) return refuse;
    } else {
      if (e.sha256 && !is_sha256_hex(*e.sha256)) return refuse;
      // A total that would overflow 64 bits is refused rather than wrapped.
      if (__builtin_add_overflow(bytes, e.size, &bytes)) return refuse;
      ++files;
    }
  }
  std::unordered_set<std::string_view> tops;
  tops.reserve(m.top_level.size() * 2);
  for (const auto& t : m.top_level) {
    if (!check_relative_path(t)) return refuse;
    // Top-level names are single components and must themselves be listed as entries.
    if (t.find('/') != std::string::npos) return refuse;
    if (!kinds.contains(t)) return refuse;
    if (!tops.insert(t).second) return refuse;
  }
  for (const auto& e : m.entries) {
    std::string_view p = e.relative_path;
    auto first_slash = p.find('/');
    // For "a/b/c", "a" must be top-level and "a/b" must be a directory entry. With no slash,
    // substr takes the whole path. `kinds` is already complete here, so entries may come in any
    // order.
    if (!tops.contains(p.substr(0, first_slash))) return refuse;
    auto last_slash = p.rfind('/');
    if (last_slash != std::string_view::npos) {
      auto parent = kinds.find(p.substr(0, last_slash));
      if (parent == kinds.end() || parent->second != protocol::EntryKind::Directory) return refuse;
    }
  }
  // The declared counts must equal the ones recomputed from the entries.
  if (m.file_count != files || m.total_bytes != bytes) return refuse;
  return {};
}

Result<OutgoingSelection> build_manifest(const std::vector<std::string>& copied_paths, std::string_view event_id,
                                         std::string_view source_device, const runtime::CancellationToken& token) {
  // The walk holds the chain of folders above the item it visits; a deep
  // selection needs more descriptors than the default soft limit.
  platform::fs::raise_open_file_limit();

  if (copied_paths.empty() || copied_paths.size() > MAX_MANIFEST_ENTRIES) return fail(UserErrorKind::Protocol);

  OutgoingSelection out;
  auto& m = out.manifest;
  m.transfer_id = runtime::new_uuid_v4();
  m.event_id = std::string(event_id);
  m.source_device = std::string(source_device);

  for (const auto& path : copied_paths) {
    // A relative copied path is a State error, not a refusal.
    if (path.empty() || path.front() != '/') return fail(UserErrorKind::State);
    if (token.is_cancelled()) return fail(UserErrorKind::State);
    std::string folder, name;
    if (!split_final_name(path, folder, name)) return detail::refused("a copied path without a final name");
    if (!valid_utf8(name)) return detail::refused("a name that is not UTF-8");
    // The final name must pass the component rules on its own; "CON" or a name ending in a space
    // refuses the selection.
    if (auto r = check_relative_path(name); !r) return fail(r.error());

    // Every ancestor, from the root down: a link anywhere refuses the selection.
    auto parent = platform::fs::open_no_symlinks(folder, O_PATH | O_DIRECTORY);
    if (!parent) return detail::os_failure("open", parent.error());
    // Each copied path adds one top-level name. Two copied items with the same final name give
    // duplicate entries, which validate_manifest refuses.
    m.top_level.push_back(name);

    std::vector<WorkItem> stack;
    // The folder is opened without following links and held for this item; the "/" case avoids a
    // double slash.
    stack.push_back({std::make_shared<OpenFolder>(OpenFolder{std::move(*parent)}), name,
                     folder == "/" ? "/" + name : folder + "/" + name, name,
                     static_cast<std::size_t>(utf16_units(name))});
    while (!stack.empty()) {
      // Last in, first out makes the walk depth-first, so entries come out of order until the
      // sort.
      WorkItem item = std::move(stack.back());
      stack.pop_back();
      if (token.is_cancelled()) return fail(UserErrorKind::State);
      // Checked per item, before any work is done on it.
      if (m.entries.size() >= MAX_MANIFEST_ENTRIES) return fail(UserErrorKind::Protocol);
      // The path above this item passed already: test its own name and the
      // whole length, which is the rule for the whole path.
      if (auto r = check_relative_path(item.name); !r) return fail(r.error());
      if (item.units > MAX_RELATIVE_PATH_UNITS) return fail(UserErrorKind::Protocol);

      // Opened by name relative to the parent's descriptor, not by the absolute local path.
      auto next = platform::fs::open_at(item.parent->fd.get(), item.name, O_RDONLY | O_NONBLOCK);
      if (!next) return detail::os_failure("openat", next.error());
      UniqueFd opened = std::move(*next);
      item.parent.reset();  // the chain above is held by the remaining siblings only
      const auto st = platform::fs::status(opened.get());
      if (!st) return detail::os_failure("fstat", st.error());

      if (st->type == platform::fs::FileStatus::Type::Folder) {
        auto names = list_names(opened.get());
        if (!names) return fail(names.error());
        // One shared descriptor serves every child pushed below.
        auto folder_ref = std::make_shared<OpenFolder>(OpenFolder{std::move(opened)});
        for (auto& child : *names) {
          auto child_units = utf16_units(child);
          if (child_units < 0) return detail::refused("a name that is not UTF-8");
          std::string local = item.local_path + "/" + child;
          std::string rel = item.relative_path + "/" + child;
          stack.push_back({folder_ref, std::move(child), std::move(local), std::move(rel),
                           item.units + 1 + static_cast<std::size_t>(child_units)});
          // Pending items count toward the limit, so a huge folder fails while listing instead of
          // after walking.
          if (stack.size() + m.entries.size() > MAX_MANIFEST_ENTRIES) return fail(UserErrorKind::Protocol);
        }
        // A folder's entry is added before its children are visited.
        m.entries.push_back({item.relative_path, protocol::EntryKind::Directory, 0, std::nullopt});
      } else if (st->type == platform::fs::FileStatus::Type::Regular) {
        const std::uint64_t size = st->size;
        if (__builtin_add_overflow(m.total_bytes, size, &m.total_bytes)) return fail(UserErrorKind::Protocol);
        ++m.file_count;
        // The key is copied here before the next line moves the path away.
        out.local_paths.emplace(item.relative_path, item.local_path);
        m.entries.push_back({std::move(item.relative_path), protocol::EntryKind::File, size, std::nullopt});
      } else {
        // A link (refused by O_NOFOLLOW already), FIFO, socket or device.
        return detail::refused("neither a file nor a folder");
      }
    }
  }

  // Byte order puts "a" before "a/b", and ties keep their order.
  std::stable_sort(m.entries.begin(), m.entries.end(),
                   [](const protocol::Entry& a, const protocol::Entry& b) { return a.relative_path < b.relative_path; });
  // Catches duplicates across copied paths and totals, which the walk alone does not check.
  if (auto r = validate_manifest(m, source_device); !r) return fail(r.error());
  std::string json;
  protocol::serialize_manifest(m, json);
  // A manifest within the entry limit can still serialize too large.
  if (json.size() > MAX_MANIFEST_BYTES) return fail(UserErrorKind::Protocol);
  return out;
}

}  // namespace files
