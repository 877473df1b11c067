#include "files/stream.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <atomic>

#include "platform/fs.hpp"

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

// Queues the read of piece `k` of the file into `piece`; the reader hands
// it to the hasher, which marks it done.
runtime::Task<void> post_read(SendWorkers& workers, SendPiece& piece, int fd, std::uint64_t size, std::uint64_t k,
                              Sha256& digest) {
  const std::uint64_t offset = k * FILE_CHUNK_SIZE;
  piece.size = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, FILE_CHUNK_SIZE));
  piece.ok = false;
  piece.done = std::make_shared<runtime::CompletionFlag>();
  SerialWorker::Job job = [&piece, &digest, &hasher = workers.hasher, fd, offset, done = piece.done]() noexcept {
    if (!platform::fs::read_exact_at(fd, piece.data.data(), piece.size, offset)) return done->set();
    SerialWorker::Job hash = [&piece, &digest, done]() noexcept {
      digest.update(piece.data.data(), piece.size);
      piece.ok = true;
      done->set();
    };
    hasher.post_blocking(std::move(hash));
  };
  co_await workers.reader.post(std::move(job));
}

}  // namespace

SendWorkers::SendWorkers() : hasher(SendPieces::kDepth), reader(SendPieces::kDepth) {}

SendPieces::SendPieces() {
  for (auto& piece : pieces) piece.data.resize(FILE_CHUNK_SIZE);
}

runtime::Task<VoidResult> send_file(SecureChannel& channel, int fd, std::uint64_t size, SendPieces& buffers,
                                    SendWorkers& workers) {
  Sha256 digest;
  std::uint8_t out[DIGEST_LEN];
  if (size <= FILE_CHUNK_SIZE) {
    // One piece: nothing to overlap.
    auto& piece = buffers.pieces[0];
    const auto n = static_cast<std::size_t>(size);
    if (n > 0) {
      if (!platform::fs::read_exact_at(fd, piece.data.data(), n, 0)) co_return fail(UserErrorKind::Files);
      digest.update(piece.data.data(), n);
      if (auto r = co_await network::secure::send_encrypted(channel, {piece.data.data(), n}); !r) co_return r;
    }
  } else {
    // The workers read and hash up to kDepth pieces ahead while this
    // coroutine seals and sends. The reader stops first: it feeds the hasher.
    DiscardOnExit stop_hashing(workers.hasher);
    DiscardOnExit stop_reading(workers.reader);
    constexpr std::size_t kDepth = SendPieces::kDepth;
    const std::uint64_t count = (size + FILE_CHUNK_SIZE - 1) / FILE_CHUNK_SIZE;
    for (std::uint64_t k = 0; k < std::min<std::uint64_t>(kDepth, count); ++k)
      co_await post_read(workers, buffers.pieces[k % kDepth], fd, size, k, digest);
    for (std::uint64_t k = 0; k < count; ++k) {
      auto& piece = buffers.pieces[k % kDepth];
      co_await runtime::wait_ready(*piece.done);
      if (!piece.ok) co_return fail(UserErrorKind::Files);
      if (auto r = co_await network::secure::send_encrypted(channel, {piece.data.data(), piece.size}); !r)
        co_return r;
      if (k + kDepth < count) co_await post_read(workers, piece, fd, size, k + kDepth, digest);
    }
    co_await workers.reader.drain();
    co_await workers.hasher.drain();
  }
  if (!digest.finish(out)) co_return fail(UserErrorKind::Files);
  co_return co_await network::secure::send_encrypted(channel, out);
}

namespace {

// What the receiver's worker shares with the coroutine feeding it: the running
// digest, touched only by the worker's jobs until the coroutine has drained
// it, and the first failure, which the coroutine checks as it goes.
struct ReceiveSink {
  Sha256 digest;
  std::atomic<std::uint8_t> status{status::kSuccess};

  void fail_with(UserErrorKind kind) noexcept {
    std::uint8_t expected = status::kSuccess;
    status.compare_exchange_strong(expected, static_cast<std::uint8_t>(kind));
  }
  bool failed() const noexcept { return status.load() != status::kSuccess; }
  UserErrorKind error() const noexcept { return static_cast<UserErrorKind>(status.load()); }
};

}  // namespace

ReceiveWorkers::ReceiveWorkers() : hasher(kDepth), opener(kDepth) {}

runtime::Task<VoidResult> recv_file(SecureChannel& channel, std::size_t index, const protocol::Entry& entry, int fd,
                                    ProgressiveReceive& receive, ReceiveWorkers& workers) {
  ReceiveSink sink;
  // The opener owns the channel's receive cipher while it opens this file's
  // pieces; the channel opens nothing meanwhile. Declared before the workers'
  // stops, so their jobs end before it goes back.
  network::secure::ReceiveCipherLoan cipher(channel);
  // Declared after the sink: an early exit stops the jobs before it goes.
  // The opener stops first, since its jobs feed the hasher.
  DiscardOnExit stop_hashing(workers.hasher);
  DiscardOnExit stop_opening(workers.opener);
  std::uint64_t remaining = entry.size;
  while (remaining > 0) {
    auto sealed = co_await network::secure::recv_sealed(channel);
    if (!sealed) co_return fail(sealed.error());
    if (sealed->bytes().size() < network::noise::TAG_LEN) co_return fail(UserErrorKind::Identity);
    const std::size_t size = sealed->plaintext_size();
    if (size == 0 || size > FILE_CHUNK_SIZE || size > remaining) co_return fail(UserErrorKind::Protocol);
    remaining -= size;
    const std::uint64_t written = entry.size - remaining;
    const bool inline_piece = entry.size <= FILE_CHUNK_SIZE;
    // The opener decrypts, writes and counts each piece and hands it to the
    // hasher, so the next piece arrives meanwhile; the pieces are opened in
    // order and each is written before it is counted. A file of one piece has
    // nothing to overlap.
    SerialWorker::Job job = [&cipher, &sink, &receive, &hasher = workers.hasher, fd, index, written, size,
                             inline_piece, message = std::move(*sealed)]() noexcept {
      if (sink.failed()) return;
      auto opened = cipher.open(message);
      if (!opened) return sink.fail_with(opened.error());
      if (opened->size() != size) return sink.fail_with(UserErrorKind::Protocol);
      if (!platform::fs::write_all(fd, opened->data(), opened->size())) return sink.fail_with(UserErrorKind::Files);
      if (auto r = receive.set_file_progress(index, written); !r) return sink.fail_with(r.error());
      if (inline_piece) return sink.digest.update(opened->data(), opened->size());
      SerialWorker::Job hash = [&sink, bytes = std::move(*opened)]() noexcept {
        sink.digest.update(bytes.data(), bytes.size());
      };
      hasher.post_blocking(std::move(hash));
    };
    if (inline_piece)
      job();
    else
      co_await workers.opener.post(std::move(job));
    if (sink.failed()) co_return fail(sink.error());
  }
  // The digest frame is opened after every piece before it.
  co_await workers.opener.drain();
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

}  // namespace files::stream
