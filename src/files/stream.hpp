// The file channel's frames after the Noise handshake: the proof, the manifest
// length and pieces, each file's pieces and digest, and the end marker.
// Frames carry no header; their meaning is their position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/manifest.hpp"
#include "files/progressive.hpp"
#include "network/secure.hpp"
#include "protocol/manifest.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/error.hpp"
#include "runtime/secure_buffer.hpp"

namespace files::stream {

inline constexpr std::string_view END_MARKER = "selection.complete";
inline constexpr std::size_t DIGEST_LEN = 32;

// The receiver's first frame: transfer id, line feed, offer token.
std::string make_proof(std::string_view transfer_id, std::string_view token);

// The next frame's plaintext (the channel bounds the wait, 30 s by default).
runtime::Task<Result<runtime::SecureBytes>> recv_frame(network::secure::SecureChannel& channel);

// The manifest's length (4 bytes little-endian), then its JSON in pieces of
// at most FILE_CHUNK_SIZE bytes.
runtime::Task<VoidResult> send_manifest(network::secure::SecureChannel& channel, std::string_view json);
// Reads and parses the manifest. Protocol for a bad length, piece or JSON.
runtime::Task<Result<protocol::Manifest>> recv_manifest(network::secure::SecureChannel& channel);

// Sends exactly `size` bytes of the open file `fd` in pieces through
// `buffer` (FILE_CHUNK_SIZE bytes), then their SHA-256. Files when the file
// ends early or cannot be read.
runtime::Task<VoidResult> send_file(network::secure::SecureChannel& channel, int fd, std::uint64_t size,
                                    std::vector<std::uint8_t>& buffer);

// Receives entry `index` into the open staged file `fd`: each piece is written
// before it is counted with set_file_progress; then the digest frame is
// checked (Identity when wrong). Does not flush or mark the file complete.
runtime::Task<VoidResult> recv_file(network::secure::SecureChannel& channel, std::size_t index,
                                    const protocol::Entry& entry, int fd, ProgressiveReceive& receive);

}  // namespace files::stream
