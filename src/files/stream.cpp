#include "files/stream.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <atomic>

#include "platform/fs.hpp"
#include "runtime/secure_buffer.hpp"

namespace files::stream {
namespace {

using network::secure::SecureChannel;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// A running SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ok_ = false;
  }
  void update(const void* p, std::size_t n) {
    if (ok_ && EVP_DigestUpdate(ctx_.get(), p, n) != 1) ok_ = false;
  }
  bool finish(std::uint8_t (&out)[DIGEST_LEN]) {
    unsigned int len = 0;
    return ok_ && EVP_DigestFinal_ex(ctx_.get(), out, &len) == 1 && len == DIGEST_LEN;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
  bool ok_ = true;
};

std::string lower_hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  return s;
}

}  // namespace

std::string make_proof(std::string_view transfer_id, std::string_view token) {
  std::string proof;
  proof.reserve(transfer_id.size() + 1 + token.size());
  proof.append(transfer_id).push_back('\n');
  proof.append(token);
  return proof;
}

runtime::Task<Result<runtime::SecureBytes>> recv_frame(SecureChannel& channel) {
  co_return co_await network::secure::recv_encrypted(channel);
}

runtime::Task<VoidResult> send_manifest(SecureChannel& channel, std::string_view json) {
  if (json.empty() || json.size() > MAX_MANIFEST_BYTES) co_return fail(UserErrorKind::Protocol);
  const auto n = static_cast<std::uint32_t>(json.size());
  const std::uint8_t length[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  if (auto r = co_await network::secure::send_encrypted(channel, length); !r) co_return r;
  const auto* p = reinterpret_cast<const std::uint8_t*>(json.data());
  for (std::size_t off = 0; off < json.size();) {
    const std::size_t piece = std::min(json.size() - off, FILE_CHUNK_SIZE);
    if (auto r = co_await network::secure::send_encrypted(channel, {p + off, piece}); !r) co_return r;
    off += piece;
  }
  co_return VoidResult{};
}

runtime::Task<Result<protocol::Manifest>> recv_manifest(SecureChannel& channel) {
  auto length = co_await recv_frame(channel);
  if (!length) co_return fail(length.error());
  if (length->size() != 4) co_return fail(UserErrorKind::Protocol);
  const std::uint32_t declared = static_cast<std::uint32_t>((*length)[0]) |
                                 static_cast<std::uint32_t>((*length)[1]) << 8 |
                                 static_cast<std::uint32_t>((*length)[2]) << 16 |
                                 static_cast<std::uint32_t>((*length)[3]) << 24;
  if (declared == 0 || declared > MAX_MANIFEST_BYTES) co_return fail(UserErrorKind::Protocol);
  std::string json;
  json.reserve(declared);
  while (json.size() < declared) {
    auto piece = co_await recv_frame(channel);
    if (!piece) co_return fail(piece.error());
    if (piece->empty() || piece->size() > FILE_CHUNK_SIZE || piece->size() > declared - json.size())
      co_return fail(UserErrorKind::Protocol);
    json.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  auto manifest = protocol::deserialize_manifest(json);
  if (!manifest) co_return fail(UserErrorKind::Protocol);
  co_return std::move(*manifest);
}

namespace {

// Queues the reads of pieces [k, k + run.size()) of the file into `run`; the
// reader hands the run to the hasher, which adds it to the digest, and to the
// sealer, which seals it, side by side; the one of the two that finishes last
// marks the run done. Runs are hashed and sealed in the order they are sent.
// A run of several pieces costs each worker one wake-up instead of one per
// piece.
runtime::Task<void> post_reads(SecureChannel& channel, SendWorkers& workers, std::span<SendPiece> run, int fd,
                               std::uint64_t size, std::uint64_t k, Sha256& digest) {
  auto done = std::make_shared<runtime::CompletionFlag>();
  for (std::size_t i = 0; i < run.size(); ++i) {
    SendPiece& piece = run[i];
    const std::uint64_t offset = (k + i) * FILE_CHUNK_SIZE;
    piece.size = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, FILE_CHUNK_SIZE));
    piece.sealed_size = 0;
    piece.ok = false;
    piece.hashed = false;
    piece.done = done;
  }
  run.front().pending.store(2);
  SerialWorker::Job job = [&channel, &digest, &workers, run, fd, first = k * FILE_CHUNK_SIZE, done]() noexcept {
    std::uint64_t offset = first;
    for (SendPiece& piece : run) {
      if (!platform::fs::read_exact_at(fd, piece.data.data(), piece.size, offset)) return done->set();
      offset += piece.size;
    }
    SerialWorker::Job hash = [run, &digest, done]() noexcept {
      for (SendPiece& piece : run) {
        digest.update(piece.data.data(), piece.size);
        piece.hashed = true;
      }
      if (run.front().pending.fetch_sub(1) == 1) done->set();
    };
    SerialWorker::Job seal = [&channel, run, done]() noexcept {
      for (SendPiece& piece : run) {
        auto sealed = network::secure::seal_into(channel, {piece.data.data(), piece.size}, piece.sealed);
        if (!sealed) break;
        piece.sealed_size = *sealed;
        piece.ok = true;
      }
      if (run.front().pending.fetch_sub(1) == 1) done->set();
    };
    workers.hasher.post_blocking(std::move(hash));
    workers.sealer.post_blocking(std::move(seal));
  };
  co_await workers.reader.post(std::move(job));
}

}  // namespace

SendWorkers::SendWorkers() : hasher(SendPieces::kDepth), sealer(SendPieces::kDepth), reader(SendPieces::kDepth) {}

SendPieces::SendPieces() {
  for (auto& piece : pieces) {
    piece.data.resize(FILE_CHUNK_SIZE);
    piece.sealed.resize(FILE_CHUNK_SIZE + network::noise::TAG_LEN);
  }
}

SendPieces::~SendPieces() {
  for (auto& piece : pieces) runtime::secure_wipe(piece.data.data(), piece.data.size());
}

runtime::Task<VoidResult> send_file(SecureChannel& channel, int fd, std::uint64_t size, SendPieces& buffers,
                                    SendWorkers& workers) {
  Sha256 digest;
  std::uint8_t out[DIGEST_LEN];
  if (size <= FILE_CHUNK_SIZE) {
    // One piece: nothing to overlap, but it is still read on the reader's
    // thread, never on this one.
    auto& piece = buffers.pieces[0];
    const auto n = static_cast<std::size_t>(size);
    if (n > 0) {
      bool read = false;
      DiscardOnExit stop_reading(workers.reader);  // before `read` and `digest` go
      SerialWorker::Job job = [&piece, &digest, &read, fd, n]() noexcept {
        read = platform::fs::read_exact_at(fd, piece.data.data(), n, 0).has_value();
        if (read) digest.update(piece.data.data(), n);
      };
      co_await workers.reader.post(std::move(job));
      co_await workers.reader.drain();
      if (!read) co_return fail(UserErrorKind::Files);
      if (auto sent = co_await network::secure::send_encrypted(channel, {piece.data.data(), n}); !sent)
        co_return sent;
    }
  } else {
    // The workers read, hash and seal up to kDepth pieces ahead while this
    // coroutine sends. The reader stops first: it feeds the other two.
    DiscardOnExit stop_hashing(workers.hasher);
    DiscardOnExit stop_sealing(workers.sealer);
    DiscardOnExit stop_reading(workers.reader);
    constexpr std::size_t kDepth = SendPieces::kDepth;
    constexpr std::size_t kRun = SendPieces::kRun;
    static_assert(kDepth % kRun == 0);
    const std::uint64_t count = (size + FILE_CHUNK_SIZE - 1) / FILE_CHUNK_SIZE;
    // Runs start at multiples of kRun, so a run's buffers lie side by side.
    auto post_run = [&](std::uint64_t k) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, count - k));
      return post_reads(channel, workers, std::span(buffers.pieces).subspan(k % kDepth, n), fd, size, k, digest);
    };
    for (std::uint64_t k = 0; k < std::min<std::uint64_t>(kDepth, count); k += kRun) co_await post_run(k);
    for (std::uint64_t k = 0; k < count; ++k) {
      auto& piece = buffers.pieces[k % kDepth];
      co_await runtime::wait_ready(*piece.done);
      if (!piece.ok || !piece.hashed) co_return fail(UserErrorKind::Files);
      if (auto r = co_await network::secure::send_sealed(channel, {piece.sealed.data(), piece.sealed_size}); !r)
        co_return r;
      // Once a run is sent, its buffers take the run kDepth pieces on.
      if ((k + 1) % kRun == 0 && k + 1 - kRun + kDepth < count) co_await post_run(k + 1 - kRun + kDepth);
    }
    co_await workers.reader.drain();
    co_await workers.hasher.drain();
    co_await workers.sealer.drain();
  }
  if (!digest.finish(out)) co_return fail(UserErrorKind::Files);
  co_return co_await network::secure::send_encrypted(channel, out);
}

Result<platform::fs::UniqueFd> open_to_send(const std::string& local_path, std::uint64_t size) {
  auto fd = WF_TRY(open_without_reparse(local_path));
  const auto st = platform::fs::status(fd.get());
  if (!st || st->type != platform::fs::FileStatus::Type::Regular || st->size != size) return fail(UserErrorKind::Files);
  return fd;
}

namespace {

// Opens, checks, reads and hashes `file` into `piece` (on the reader).
void read_small_file(const SmallFile& file, SendPiece& piece) noexcept {
  piece.size = static_cast<std::size_t>(file.size);
  auto fd = open_to_send(*file.local_path, file.size);
  if (!fd) {
    piece.read = fail(fd.error());
    return;
  }
  if (piece.size > 0 && !platform::fs::read_exact_at(fd->get(), piece.data.data(), piece.size, 0)) {
    piece.read = fail(UserErrorKind::Files);
    return;
  }
  Sha256 digest;
  digest.update(piece.data.data(), piece.size);
  std::uint8_t out[DIGEST_LEN];
  if (!digest.finish(out)) {
    piece.read = fail(UserErrorKind::Files);
    return;
  }
  std::memcpy(piece.digest.data(), out, DIGEST_LEN);
  piece.read = {};
}

}  // namespace

runtime::Task<VoidResult> send_small_files(SecureChannel& channel, std::span<const SmallFile> files,
                                           SendPieces& buffers, SendWorkers& workers) {
  // Runs of kRun files share one job and one completion, as the pieces of a
  // large file do, so the reader wakes once per run, and only when it had
  // caught up; this coroutine waits only when it catches up with the reader.
  DiscardOnExit stop_reading(workers.reader);
  constexpr std::size_t kDepth = SendPieces::kDepth;
  constexpr std::size_t kRun = SendPieces::kRun;
  const std::size_t count = files.size();
  auto post_run = [&](std::size_t k) {
    const std::size_t n = std::min(kRun, count - k);
    const std::span<SendPiece> run = std::span(buffers.pieces).subspan(k % kDepth, n);
    auto done = std::make_shared<runtime::CompletionFlag>();
    for (SendPiece& piece : run) piece.done = done;
    SerialWorker::Job job = [run, batch = files.subspan(k, n), done]() noexcept {
      for (std::size_t i = 0; i < run.size(); ++i) read_small_file(batch[i], run[i]);
      done->set();
    };
    return workers.reader.post(std::move(job));
  };
  for (std::size_t k = 0; k < std::min(kDepth, count); k += kRun) co_await post_run(k);
  for (std::size_t k = 0; k < count; ++k) {
    SendPiece& piece = buffers.pieces[k % kDepth];
    co_await runtime::wait_ready(*piece.done);
    if (!piece.read) co_return fail(piece.read.error());
    if (piece.size > 0)
      if (auto sent = co_await network::secure::send_encrypted(channel, {piece.data.data(), piece.size}); !sent)
        co_return sent;
    if (auto sent = co_await network::secure::send_encrypted(channel, piece.digest); !sent) co_return sent;
    // Once a run is sent, its buffers take the run kDepth files on.
    if ((k + 1) % kRun == 0 && k + 1 - kRun + kDepth < count) co_await post_run(k + 1 - kRun + kDepth);
  }
  co_await workers.reader.drain();
  co_return VoidResult{};
}

// ------------------------------------------------------------------ receiver

namespace {

// Bytes written between two writeback steps of a file.
constexpr std::uint64_t kWritebackStep = 8ULL << 20;
// Bytes written back between two flushes of a large file. Starting the
// writeback only hands the pages to the device, which may keep them in its
// own cache (a virtual disk's host, a drive's write cache) until a flush, so
// one flush at the end would write most of the file then; flushing as it goes
// leaves that last flush about one step.
constexpr std::uint64_t kFlushStep = 32ULL << 20;

// One step of a file's writeback: start writing [start, start + start_len) to
// the device, then wait for [wait, wait + wait_len) (nothing when 0), then
// flush the file when `flush`.
struct WritebackStep {
  std::uint64_t start = 0, start_len = 0;
  std::uint64_t wait = 0, wait_len = 0;
  bool flush = false;
};

// What the receiver's worker shares with the coroutine feeding it: the running
// digest, touched only by the worker's jobs until the coroutine has drained
// it, the file's writeback position, touched only by the opener's jobs, and
// the first failure, which the coroutine checks as it goes.
struct ReceiveSink {
  Sha256 digest;
  std::uint64_t writeback_started = 0;  // bytes before this are being written back
  std::uint64_t writeback_waited = 0;   // bytes before this are written back
  std::uint64_t flushed = 0;            // bytes before this were written back at the last flush
  std::atomic<bool> flushing{false};    // a flush of the file is queued or running
  std::atomic<std::uint8_t> status{status::kSuccess};

  void fail_with(UserErrorKind kind) noexcept {
    std::uint8_t expected = status::kSuccess;
    status.compare_exchange_strong(expected, static_cast<std::uint8_t>(kind));
  }
  bool failed() const noexcept { return status.load() != status::kSuccess; }
  UserErrorKind error() const noexcept { return static_cast<UserErrorKind>(status.load()); }

  // After the file holds `written` bytes: every kWritebackStep bytes, the step
  // that starts writing the newest range to the device and waits for the
  // range before, so dirty pages stay few and the final flush is short.
  // A file's last bytes start writeback at once (`whole`): a small file's
  // blocks are then allocated and written while the next files arrive, so
  // its flush later has little left to do and flushes share journal commits.
  std::optional<WritebackStep> next_writeback(std::uint64_t written, bool whole) noexcept {
    if (whole && written > writeback_started) {
      WritebackStep step{.start = writeback_started, .start_len = written - writeback_started};
      writeback_started = written;
      return step;
    }
    if (written - writeback_started < kWritebackStep) return std::nullopt;
    WritebackStep step{.start = writeback_started,
                       .start_len = written - writeback_started,
                       .wait = writeback_waited,
                       .wait_len = writeback_started - writeback_waited};
    writeback_waited = writeback_started;
    writeback_started = written;
    if (writeback_waited - flushed >= kFlushStep) {
      step.flush = true;
      flushed = writeback_waited;
    }
    return step;
  }

  // Runs `step` on file `fd` of entry `index`; its flush (`workers.flush`)
  // goes to `workers.flusher`, unless the last one is still queued or running
  // (it then covers less, and the next one the rest), so a slow device cache
  // holds up no writeback.
  // A failed start shows in the wait or a flush; a failed wait or flush fails
  // the file: the kernel reports a writeback error to one wait or flush only,
  // so the final flush would not see it.
  // The flush job holds the sink and the file, so a receive that ends early
  // need not wait for a flush in progress.
  static void run(const std::shared_ptr<ReceiveSink>& self, const WritebackStep& step,
                  const std::shared_ptr<const platform::fs::UniqueFd>& file, std::size_t index,
                  ReceiveWorkers& workers) noexcept {
    const int fd = file->get();
    (void)platform::fs::start_writeback(fd, step.start, step.start_len);
    if (step.wait_len > 0 && !platform::fs::wait_writeback(fd, step.wait, step.wait_len))
      return self->fail_with(UserErrorKind::Files);
    if (!step.flush || self->flushing.exchange(true)) return;
    workers.flusher.post_blocking([self, file, &flush = workers.flush, index]() noexcept {
      if (!self->failed() && !flush(file->get(), index)) self->fail_with(UserErrorKind::Files);
      self->flushing.store(false);
    });
  }
};

// A received piece opened where it lies: `plain` points into `message`.
struct OpenedPiece {
  network::secure::SealedMessage message;
  std::span<const std::uint8_t> plain;
};

// Decrypts, writes and counts a run of pieces of one file, in order, on the
// opener; the opened pieces go to `opened` (after a failure, only for their
// buffers to go back). Each piece is decrypted in its own message buffer, and
// the run is written with one system call. Writeback steps go to the
// writeback worker, or run right here when `here` (a file of one piece,
// whose only step starts its writeback and waits for nothing).
void open_and_write(network::secure::ReceiveCipherLoan& cipher, const std::shared_ptr<ReceiveSink>& shared_sink,
                    ProgressiveReceive& receive, ReceiveWorkers& workers, bool here,
                    const std::shared_ptr<const platform::fs::UniqueFd>& file, std::size_t index,
                    std::uint64_t written, std::uint64_t file_size,
                    std::vector<network::secure::SealedMessage>& messages, std::vector<OpenedPiece>& opened) {
  ReceiveSink& sink = *shared_sink;
  const int fd = file->get();
  const std::size_t first = opened.size();
  for (auto& message : messages) {
    if (sink.failed()) return;
    const std::size_t expected = message.plaintext_size();
    auto plain = cipher.open_in_place(message);
    if (!plain) return sink.fail_with(plain.error());
    if (plain->size() != expected) return sink.fail_with(UserErrorKind::Protocol);
    opened.push_back({std::move(message), *plain});
  }
  std::array<std::span<const std::uint8_t>, ReceiveWorkers::kBatch> pieces;
  std::size_t count = 0;
  for (std::size_t i = first; i < opened.size(); ++i) {
    if (count == pieces.size()) {
      if (!platform::fs::write_all(fd, std::span(pieces.data(), count))) return sink.fail_with(UserErrorKind::Files);
      count = 0;
    }
    pieces[count++] = opened[i].plain;
    written += opened[i].plain.size();
  }
  if (count > 0 && !platform::fs::write_all(fd, std::span(pieces.data(), count)))
    return sink.fail_with(UserErrorKind::Files);
  // Every piece of the run is written before the run is counted.
  if (auto step = sink.next_writeback(written, written == file_size)) {
    if (here)
      ReceiveSink::run(shared_sink, *step, file, index, workers);
    else
      workers.writeback.post_blocking([shared_sink, file, &workers, index, step = *step]() noexcept {
        ReceiveSink::run(shared_sink, step, file, index, workers);
      });
  }
  if (auto r = receive.set_file_progress(index, written); !r) sink.fail_with(r.error());
}

bool flush_data(int fd, std::size_t) { return platform::fs::sync_data(fd).has_value(); }

}  // namespace

ReceiveWorkers::ReceiveWorkers(FlushFile flush_file)
    : flush(flush_file ? std::move(flush_file) : FlushFile(flush_data)),
      hasher(kDepth),
      flusher(1),
      writeback(kWritebackDepth),
      opener(kDepth) {}

runtime::Task<VoidResult> recv_file(SecureChannel& channel, std::size_t index, const protocol::Entry& entry, int fd,
                                    ProgressiveReceive& receive, ReceiveWorkers& workers) {
  // The writeback and flush jobs share the sink and the file (a descriptor
  // of their own), so an early exit leaves a flush or a writeback wait in
  // progress to finish on its worker instead of waiting for it here.
  auto shared_sink = std::make_shared<ReceiveSink>();
  ReceiveSink& sink = *shared_sink;
  auto copy = platform::fs::duplicate(fd);
  if (!copy) co_return fail(UserErrorKind::Files);
  auto file = std::make_shared<const platform::fs::UniqueFd>(std::move(*copy));
  // The opener owns the channel's receive cipher while it opens this file's
  // pieces; the channel opens nothing meanwhile. Declared before the workers'
  // stops, so their jobs end before it goes back.
  network::secure::ReceiveCipherLoan cipher(channel);
  // Declared after the cipher: an early exit stops the jobs before it goes.
  // The opener stops first, since its jobs feed the hasher.
  DiscardOnExit stop_hashing(workers.hasher);
  DiscardOnExit stop_opening(workers.opener);
  std::uint64_t remaining = entry.size;
  std::vector<network::secure::SealedMessage> batch;
  // Checks a received piece's length and adds it to the batch.
  auto add = [&](Result<network::secure::SealedMessage>& sealed) -> VoidResult {
    if (!sealed) return fail(sealed.error());
    if (sealed->bytes().size() < network::noise::TAG_LEN) return fail(UserErrorKind::Identity);
    const std::size_t size = sealed->plaintext_size();
    if (size == 0 || size > FILE_CHUNK_SIZE || size > remaining) return fail(UserErrorKind::Protocol);
    remaining -= size;
    batch.push_back(std::move(*sealed));
    return {};
  };
  while (remaining > 0) {
    const std::uint64_t written = entry.size - remaining;
    batch.clear();
    auto first = co_await network::secure::recv_sealed(channel);
    if (auto r = add(first); !r) co_return r;
    // The pieces that have already arrived go in the same job, so each job
    // wakes the opener, the hasher and a waiting reader once. A job never
    // waits for pieces still to come: when none is waiting, the run is
    // written as it is, so readers get the first bytes however long the
    // sender pauses after them.
    while (remaining > 0 && batch.size() < ReceiveWorkers::kBatch) {
      auto next = network::secure::try_recv_sealed(channel);
      if (!next) break;
      if (auto r = add(*next); !r) co_return r;
    }
    // The opener decrypts, writes and counts the run and hands it to the
    // hasher, so the next pieces arrive meanwhile and no file is written on
    // this thread; runs are opened in order and each piece is written before
    // it is counted.
    SerialWorker::Job job = [&cipher, shared_sink, file, &receive, &workers, index, written, size = entry.size,
                             messages = std::move(batch)]() mutable noexcept {
      ReceiveSink& sink = *shared_sink;
      if (sink.failed()) return;
      // A file of one piece is hashed and its writeback started right here:
      // two more hand-offs would cost more than the work they carry.
      const bool one_piece = size <= FILE_CHUNK_SIZE;
      std::vector<OpenedPiece> opened;
      opened.reserve(messages.size());
      open_and_write(cipher, shared_sink, receive, workers, one_piece, file, index, written, size, messages, opened);
      messages.clear();
      if (sink.failed()) return;
      if (one_piece) {
        for (const auto& piece : opened) sink.digest.update(piece.plain.data(), piece.plain.size());
        return;
      }
      // The hasher lets the message buffers go back to the connection.
      SerialWorker::Job hash = [&sink, opened = std::move(opened)]() mutable noexcept {
        for (const auto& piece : opened) sink.digest.update(piece.plain.data(), piece.plain.size());
        opened.clear();
      };
      workers.hasher.post_blocking(std::move(hash));
    };
    batch = std::vector<network::secure::SealedMessage>();
    co_await workers.opener.post(std::move(job));
    if (sink.failed()) co_return fail(sink.error());
  }
  // The digest frame is opened after every piece before it.
  co_await workers.opener.drain();
  co_await workers.writeback.drain();
  co_await workers.flusher.drain();
  co_await workers.hasher.drain();
  cipher.give_back();
  if (sink.failed()) co_return fail(sink.error());
  auto frame = co_await recv_frame(channel);
  if (!frame) co_return fail(frame.error());
  std::uint8_t computed[DIGEST_LEN];
  if (!sink.digest.finish(computed)) co_return fail(UserErrorKind::Identity);
  if (frame->size() != DIGEST_LEN || CRYPTO_memcmp(frame->data(), computed, DIGEST_LEN) != 0)
    co_return fail(UserErrorKind::Identity);
  if (entry.sha256 && *entry.sha256 != lower_hex(computed, DIGEST_LEN)) co_return fail(UserErrorKind::Identity);
  co_return VoidResult{};
}

// ------------------------------------------------------------------ flushing

FileFlusher::FileFlusher(ProgressiveReceive& receive, Flush flush) : receive_(receive), flush_(std::move(flush)) {
  for (std::size_t i = 0; i < kThreads; ++i) workers_.push_back(std::make_unique<SerialWorker>(kDepth));
}

FileFlusher::~FileFlusher() {
  for (auto& w : workers_) w->discard();
  workers_.clear();
}

runtime::Task<void> FileFlusher::flush(std::size_t index, platform::fs::UniqueFd fd) {
  SerialWorker& worker = *workers_[next_];
  next_ = (next_ + 1) % workers_.size();
  SerialWorker::Job job = [this, index, fd = std::move(fd)]() mutable noexcept {
    if (failed_.load()) return;
    if (!flush_(fd.get(), index)) {
      failed_.store(true);
      return;
    }
    fd.reset();
    // Only now may readers have the file's last byte.
    receive_.mark_file_complete(index);
  };
  co_await worker.post(std::move(job));
}

runtime::Task<VoidResult> FileFlusher::finish() {
  for (auto& w : workers_) co_await w->drain();
  if (failed_.load()) co_return fail(UserErrorKind::Files);
  co_return VoidResult{};
}

}  // namespace files::stream
