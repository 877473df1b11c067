// The file manifest: everything one file transfer offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/common.hpp"

namespace protocol {

enum class EntryKind : std::uint8_t { File = 0, Directory = 1 };

// "file" or "directory".
std::string_view entry_kind_name(EntryKind kind) noexcept;

struct Entry {
  std::string relative_path;  // components joined by "/"
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // 64 hex digits, or absent

  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::string transfer_id;
  std::string event_id;
  std::string source_device;
  std::vector<std::string> top_level;
  std::vector<Entry> entries;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const Manifest&) const = default;
};

// The compact JSON text of a manifest. Never fails.
std::string serialize_manifest(const Manifest& manifest);
// Appends the manifest's JSON text to `out` (one growing buffer).
void serialize_manifest(const Manifest& manifest, std::string& out);
// Reads a manifest in one pass over the text, without an intermediate tree.
ReadResult<Manifest> deserialize_manifest(std::string_view text);

// One entry, as a member of the `entries` array.
void serialize_entry(const Entry& entry, std::string& out);
ReadResult<Entry> deserialize_entry(std::string_view text);

}  // namespace protocol
