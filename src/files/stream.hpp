// The file channel's frames after the Noise handshake: the proof, the manifest
// length and pieces, each file's pieces and digest, and the end marker.
// Frames carry no header; their meaning is their position.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/manifest.hpp"
#include "files/progressive.hpp"
#include "files/serial_worker.hpp"
#include "network/secure.hpp"
#include "platform/fs.hpp"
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

// The sender's read-ahead buffers, kept across files: each piece's plaintext
// and its sealed message. File bytes are not secrets of the channel (they lie
// in the clear on both disks), so a buffer is wiped only when it is freed.
struct SendPiece {
  std::vector<std::uint8_t> data;    // FILE_CHUNK_SIZE bytes
  std::vector<std::uint8_t> sealed;  // FILE_CHUNK_SIZE + 16 bytes
  std::size_t size = 0;
  std::size_t sealed_size = 0;
  bool ok = false;      // sealed
  bool hashed = false;  // added to the digest
  // A file of one piece read ahead whole: its SHA-256, or why it could not
  // be sent.
  std::array<std::uint8_t, DIGEST_LEN> digest{};
  VoidResult read{};
  std::atomic<int> pending{0};  // a run's first piece: its hash and seal jobs still to finish
  std::shared_ptr<runtime::CompletionFlag> done;
};
struct SendPieces {
  // Enough pieces ahead to ride out a worker waiting for a core on a busy
  // machine.
  static constexpr std::size_t kDepth = 32;
  // Pieces read, hashed and sealed together.
  static constexpr std::size_t kRun = 4;
  SendPieces();
  ~SendPieces();
  SendPieces(const SendPieces&) = delete;
  SendPieces& operator=(const SendPieces&) = delete;
  std::array<SendPiece, kDepth> pieces;
};

// The sender's threads, kept across files: one reads the pieces ahead, one
// hashes them and one seals them, the last two side by side.
struct SendWorkers {
  SendWorkers();
  // The hasher and sealer are declared first so they outlive the reader,
  // which feeds them.
  SerialWorker hasher;
  SerialWorker sealer;
  SerialWorker reader;
};

// Sends exactly `size` bytes of the open file `fd` in pieces, then their
// SHA-256. Files when the file ends early or cannot be read. `workers` read,
// hash and seal the next pieces into `buffers` while the current one is sent;
// they are idle again when this returns.
runtime::Task<VoidResult> send_file(network::secure::SecureChannel& channel, int fd, std::uint64_t size,
                                    SendPieces& buffers, SendWorkers& workers);

// Opens `local_path` to send it, without following links, and checks that it
// is still a regular file of `size` bytes: the error of its opening, or Files
// when it changed. Blocking: on the reader.
Result<platform::fs::UniqueFd> open_to_send(const std::string& local_path, std::uint64_t size);

// A file of at most FILE_CHUNK_SIZE bytes to send from `local_path`.
struct SmallFile {
  const std::string* local_path = nullptr;
  std::uint64_t size = 0;
};

// Sends consecutive small files, each as send_file would: its bytes in one
// piece (none when empty), then their SHA-256. `workers.reader` opens each
// without following links, checks that it is still a regular file of its
// size, reads and hashes it, up to SendPieces::kDepth files ahead of the one
// being sent, so no file waits for its own opening and read. The first file
// that fails ends it, after the files before it were sent: the error of its
// opening, or Files (changed, short or unreadable). The reader is idle again
// when this returns.
runtime::Task<VoidResult> send_small_files(network::secure::SecureChannel& channel, std::span<const SmallFile> files,
                                           SendPieces& buffers, SendWorkers& workers);

// Flushes the open file of entry `index` to the device; false on failure.
using FlushFile = std::function<bool(int fd, std::size_t index)>;

// The receiver's threads, kept across files: one decrypts, writes and counts
// the pieces in order, one hashes them, one starts and waits for a large
// file's writeback and one flushes it as it goes, so the writes never wait
// for the device.
struct ReceiveWorkers {
  // Jobs waiting for each. Deeper queues did not carry a busy machine's
  // stalls any better than the messages read ahead already do, and cost the
  // receiver about 7% more CPU.
  static constexpr std::size_t kDepth = 8;
  static constexpr std::size_t kBatch = 8;  // pieces per job at most: those already arrived
  // Writeback steps waiting: each covers a few MiB, and dirty pages stay
  // bounded by this many.
  static constexpr std::size_t kWritebackDepth = 2;
  // A null `flush` flushes the file's data (fdatasync).
  explicit ReceiveWorkers(FlushFile flush = {});
  // How the writeback worker flushes a large file as it arrives.
  FlushFile flush;
  // The hasher, the flusher and the writeback worker are declared first so
  // they outlive the opener, which feeds them (and the writeback worker the
  // flusher).
  SerialWorker hasher;
  SerialWorker flusher;
  SerialWorker writeback;
  SerialWorker opener;
};

// Receives entry `index` into the open staged file `fd`: each piece is written
// before it is counted with set_file_progress; then the digest frame is
// checked (Identity when wrong). Writing starts the file's writeback every few
// MiB and waits for the range before, and every 32 MiB also flushes the file
// with `workers.flush`, so little is left for the final flush; a failed wait
// or flush fails the file (Files). Does not mark the file complete. The
// decryption, writes, hashing, writeback and counting run on `workers`,
// several pieces per job, overlapping the next receive; they are over when
// this returns, whatever the result.
runtime::Task<VoidResult> recv_file(network::secure::SecureChannel& channel, std::size_t index,
                                    const protocol::Entry& entry, int fd, ProgressiveReceive& receive,
                                    ReceiveWorkers& workers);

// Flushes received files to disk on threads of their own while the next files
// arrive, and marks each file complete once its flush has succeeded; files
// flushed at the same time share the file system's journal commits.
class FileFlusher {
 public:
  using Flush = FlushFile;
  static constexpr std::size_t kThreads = 16;
  static constexpr std::size_t kDepth = 16;  // files waiting per thread

  // `flush` flushes a file (ReceiveWorkers::flush, the same for the whole
  // receive).
  FileFlusher(ProgressiveReceive& receive, Flush flush);
  // Drops the flushes not yet started (closing their files) and waits for the
  // running ones.
  ~FileFlusher();
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;

  // Queues the flush of entry `index`, waiting while the queue is full; the
  // file is closed after its flush.
  runtime::Task<void> flush(std::size_t index, platform::fs::UniqueFd fd);
  // True once a flush has failed.
  bool failed() const noexcept { return failed_.load(); }
  // Waits until every queued flush is done: Files when one failed.
  runtime::Task<VoidResult> finish();

 private:
  ProgressiveReceive& receive_;
  Flush flush_;
  std::atomic<bool> failed_{false};
  std::size_t next_ = 0;
  std::vector<std::unique_ptr<SerialWorker>> workers_;  // last: stops before the rest goes
};

}  // namespace files::stream
