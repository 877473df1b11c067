// ChaCha20-Poly1305 sealing in the protector's blob layout.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "platform/secret_protector.hpp"
#include "runtime/random.hpp"

namespace platform {

namespace {

// Blob layout: format byte, source byte, a 12-byte nonce, the ciphertext, then a 16-byte tag. For
// example, 32 bytes of plaintext seal to 2 + 12 + 32 + 16 = 62 bytes.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 2 + kNonceSize;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The associated data is the format byte, the source byte, then the installation id's bytes. A
// blob opened under another id, or with either header byte changed, fails the tag check.
bool add_associated_data(EVP_CIPHER_CTX* ctx, std::uint8_t format, std::uint8_t source,
                         std::string_view installation_id, bool encrypt) {
  int out_len = 0;
  const std::uint8_t head[2] = {format, source};
  // Both functions share a signature, so one routine feeds the associated data for sealing and for
  // opening.
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // A null output pointer marks this input as associated data, not text.
  if (update(ctx, nullptr, &out_len, head, 2) != 1) return false;
  if (!installation_id.empty() &&
      update(ctx, nullptr, &out_len, reinterpret_cast<const unsigned char*>(installation_id.data()),
             static_cast<int>(installation_id.size())) != 1) {
    return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> seal_with_key(std::span<const std::uint8_t, 32> key, std::uint8_t key_source,
                                                std::string_view installation_id,
                                                std::span<const std::uint8_t> plaintext) {
  // The 1 MiB limits keep every length well inside `int` range for the casts passed to EVP below.
  if (plaintext.size() > (1u << 20) || installation_id.size() > (1u << 20)) return fail(UserErrorKind::Identity);
  // ChaCha20 keeps the ciphertext the same length as the plaintext, so the whole blob can be sized
  // before encrypting.
  std::vector<std::uint8_t> blob(kHeaderSize + plaintext.size() + kTagSize);
  blob[0] = SEALED_FORMAT;
  blob[1] = key_source;
  runtime::os_random().fill(std::span(blob).subspan(2, kNonceSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int out_len = 0;
  // The nonce length is set between choosing the cipher and giving the key and nonce, because the
  // nonce at `blob + 2` is read with that length.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), blob.data() + 2) != 1 ||
      !add_associated_data(ctx.get(), blob[0], blob[1], installation_id, true)) {
    return fail(UserErrorKind::Identity);
  }
  // Empty plaintext skips the update, but the tag still covers the header and the id.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), blob.data() + kHeaderSize, &out_len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return fail(UserErrorKind::Identity);
  }
  int final_len = 0;
  // Finalising adds no bytes for this cipher. The tag is then written straight after the
  // ciphertext, at `kHeaderSize + plaintext.size()`.
  if (EVP_EncryptFinal_ex(ctx.get(), blob.data() + kHeaderSize + out_len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize,
                          blob.data() + kHeaderSize + plaintext.size()) != 1) {
    return fail(UserErrorKind::Identity);
  }
  return blob;
}

Result<runtime::SecureBytes> open_with_key(std::span<const std::uint8_t, 32> key, std::string_view installation_id,
                                           std::span<const std::uint8_t> sealed) {
  // The smallest valid blob is 2 + 12 + 16 = 30 bytes, which holds empty plaintext. The source
  // byte is not checked here because the tag binds it.
  if (sealed.size() < kHeaderSize + kTagSize || sealed.size() > (1u << 20) || sealed[0] != SEALED_FORMAT ||
      installation_id.size() > (1u << 20)) {
    return fail(UserErrorKind::Identity);
  }
  // For example, a 62-byte blob holds 62 - 14 - 16 = 32 bytes of text.
  const std::size_t text_size = sealed.size() - kHeaderSize - kTagSize;
  runtime::SecureBytes plain(text_size + 1);  // +1: never a zero-size output pointer
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int out_len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.data() + 2) != 1 ||
      !add_associated_data(ctx.get(), sealed[0], sealed[1], installation_id, false)) {
    return fail(UserErrorKind::Identity);
  }
  if (text_size > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &out_len, sealed.data() + kHeaderSize,
                                         static_cast<int>(text_size)) != 1) {
    return fail(UserErrorKind::Identity);
  }
  // The tag is copied out because `EVP_CIPHER_CTX_ctrl` takes a non-const pointer and `sealed` is
  // const.
  std::uint8_t tag[kTagSize];
  std::copy_n(sealed.data() + kHeaderSize + text_size, kTagSize, tag);
  int final_len = 0;
  // The final call is what checks the tag. Until it succeeds, the bytes already decrypted into
  // `plain` must not be used.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + out_len, &final_len) != 1) {
    return fail(UserErrorKind::Identity);  // `plain` is wiped as it is freed
  }
  // Removes the extra byte allocated above, leaving exactly the decrypted text.
  plain.resize(text_size);
  return plain;
}

}  // namespace platform
