// Describing a copied selection as one Manifest, the rules every manifest must
// satisfy, and opening copied items without following links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fs.hpp"
#include "protocol/manifest.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/error.hpp"

namespace files {

inline constexpr std::size_t MAX_MANIFEST_ENTRIES = 100'000;
inline constexpr std::size_t MAX_MANIFEST_BYTES = 33'554'432;

// A built selection: the manifest and, for every file entry, the absolute local
// path it was read from. Never changed once built; shared read-only.
struct OutgoingSelection {
  protocol::Manifest manifest;
  std::unordered_map<std::string, std::string> local_paths;
};

// Opens an existing regular file or folder for reading without following a
// link anywhere on its path. Anything else (a link, FIFO, socket or device) is
// refused; so is a path that is not absolute. Failure: UserErrorKind::Files.
Result<platform::fs::UniqueFd> open_without_reparse(const std::string& local_path);

// The manifest rules; UserErrorKind::Protocol for the first broken one.
VoidResult validate_manifest(const protocol::Manifest& manifest, std::string_view expected_source_device);

// Builds the selection from copied absolute local paths. Blocking: run it on
// the blocking pool. Polls `token` before each copied path and each walked
// item (UserErrorKind::State when cancelled). Errors: Protocol, Files, State.
Result<OutgoingSelection> build_manifest(const std::vector<std::string>& copied_paths, std::string_view event_id,
                                         std::string_view source_device, const runtime::CancellationToken& token);

}  // namespace files
