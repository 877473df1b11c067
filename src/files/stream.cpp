#include "files/stream.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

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

runtime::Task<VoidResult> send_file(SecureChannel& channel, int fd, std::uint64_t size,
                                    std::vector<std::uint8_t>& buffer) {
  buffer.resize(FILE_CHUNK_SIZE);
  Sha256 digest;
  std::uint64_t remaining = size;
  std::uint64_t offset = 0;
  while (remaining > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, FILE_CHUNK_SIZE));
    if (!platform::fs::read_exact_at(fd, buffer.data(), n, offset)) co_return fail(UserErrorKind::Files);
    digest.update(buffer.data(), n);
    if (auto r = co_await network::secure::send_encrypted(channel, {buffer.data(), n}); !r) co_return r;
    remaining -= n;
    offset += n;
  }
  std::uint8_t out[DIGEST_LEN];
  if (!digest.finish(out)) co_return fail(UserErrorKind::Files);
  co_return co_await network::secure::send_encrypted(channel, out);
}

runtime::Task<VoidResult> recv_file(SecureChannel& channel, std::size_t index, const protocol::Entry& entry, int fd,
                                    ProgressiveReceive& receive) {
  Sha256 digest;
  std::uint64_t remaining = entry.size;
  while (remaining > 0) {
    auto piece = co_await recv_frame(channel);
    if (!piece) co_return fail(piece.error());
    if (piece->empty() || piece->size() > FILE_CHUNK_SIZE || piece->size() > remaining)
      co_return fail(UserErrorKind::Protocol);
    if (!platform::fs::write_all(fd, piece->data(), piece->size())) co_return fail(UserErrorKind::Files);
    digest.update(piece->data(), piece->size());
    remaining -= piece->size();
    if (auto r = receive.set_file_progress(index, entry.size - remaining); !r) co_return r;
  }
  auto frame = co_await recv_frame(channel);
  if (!frame) co_return fail(frame.error());
  std::uint8_t computed[DIGEST_LEN];
  if (!digest.finish(computed)) co_return fail(UserErrorKind::Identity);
  if (frame->size() != DIGEST_LEN || std::memcmp(frame->data(), computed, DIGEST_LEN) != 0)
    co_return fail(UserErrorKind::Identity);
  if (entry.sha256 && *entry.sha256 != lower_hex(computed, DIGEST_LEN)) co_return fail(UserErrorKind::Identity);
  co_return VoidResult{};
}

}  // namespace files::stream
