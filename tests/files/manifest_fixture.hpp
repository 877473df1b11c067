// Manifests for tests: a valid one to start from and a way to build one from
// a list of entries.
#pragma once

#include <string>
#include <vector>

#include "protocol/manifest.hpp"

namespace files_test {

inline const std::string kSource = "gc_" + std::string(64, 'a');
inline const std::string kTransferId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
inline const std::string kEventId = "0f8fad5b-d9cb-469f-a165-70867728950e";

inline protocol::Entry dir(std::string path) { return {std::move(path), protocol::EntryKind::Directory, 0, std::nullopt}; }
inline protocol::Entry file(std::string path, std::uint64_t size) {
  return {std::move(path), protocol::EntryKind::File, size, std::nullopt};
}

// A manifest over `entries` with its top level, counts and sums filled in.
inline protocol::Manifest make_manifest(std::vector<protocol::Entry> entries) {
  protocol::Manifest m;
  m.transfer_id = kTransferId;
  m.event_id = kEventId;
  m.source_device = kSource;
  for (const auto& e : entries) {
    if (e.relative_path.find('/') == std::string::npos) m.top_level.push_back(e.relative_path);
    if (e.kind == protocol::EntryKind::File) {
      ++m.file_count;
      m.total_bytes += e.size;
    }
  }
  m.entries = std::move(entries);
  return m;
}

}  // namespace files_test
