// The file channel's frames after the Noise handshake: the proof, the manifest
// length and pieces, each file's pieces and digest, and the end marker.
// Frames carry no header; their meaning is their position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/manifest.hpp"
#include "files/progressive.hpp"
#include "files/serial_worker.hpp"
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

// The sender's read-ahead buffers, kept across files.
struct SendPiece {
  std::vector<std::uint8_t> data;  // FILE_CHUNK_SIZE bytes
  std::size_t size = 0;
  bool ok = false;
  std::shared_ptr<runtime::CompletionFlag> done;
};
struct SendPieces {
  static constexpr std::size_t kDepth = 4;
  SendPieces();
  std::array<SendPiece, kDepth> pieces;
};

// The sender's threads, kept across files: one reads the pieces ahead, the
// other hashes them.
struct SendWorkers {
  SendWorkers();
  // The hasher is declared first so it outlives the reader, which feeds it.
  SerialWorker hasher;
  SerialWorker reader;
};

// Sends exactly `size` bytes of the open file `fd` in pieces, then their
// SHA-256. Files when the file ends early or cannot be read. `workers` read
// and hash the next pieces into `buffers` while the current one is sealed
// and sent; they are idle again when this returns.
runtime::Task<VoidResult> send_file(network::secure::SecureChannel& channel, int fd, std::uint64_t size,
                                    SendPieces& buffers, SendWorkers& workers);

// The receiver's threads, kept across files: one decrypts, writes and counts
// the pieces in order, the other hashes them.
struct ReceiveWorkers {
  static constexpr std::size_t kDepth = 8;  // pieces waiting for each: about 0.5 MB
  ReceiveWorkers();
  // The hasher is declared first so it outlives the opener, which feeds it.
  SerialWorker hasher;
  SerialWorker opener;
};

// Receives entry `index` into the open staged file `fd`: each piece is written
// before it is counted with set_file_progress; then the digest frame is
// checked (Identity when wrong). Does not flush or mark the file complete.
// The decryption, writes, hashing and counting run on `workers`, overlapping
// the next receive; they are over when this returns, whatever the result.
runtime::Task<VoidResult> recv_file(network::secure::SecureChannel& channel, std::size_t index,
                                    const protocol::Entry& entry, int fd, ProgressiveReceive& receive,
                                    ReceiveWorkers& workers);

}  // namespace files::stream
