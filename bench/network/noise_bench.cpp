// Costs of the secure channel's cryptography on one core, each beside the bare
// OpenSSL work it cannot avoid: a whole XX handshake against its ten X25519
// operations (two static and two ephemeral public keys, six exchanges), and
// sealing plus opening one full-size transport message against a bare
// ChaCha20-Poly1305 seal and open of the same size. The ratios are the
// overhead of our framing and state.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "network/noise.hpp"
#include "report.hpp"
#include "network/secure.hpp"

namespace {

using namespace network;

void BM_XXHandshake(benchmark::State& state) {
  auto a = noise::generate_key_pair();
  auto b = noise::generate_key_pair();
  std::vector<std::uint8_t> buf(1024), payload(1024);
  for (auto _ : state) {
    auto i = noise::HandshakeState::create(noise::Role::Initiator, {}, a->private_key.span());
    auto r = noise::HandshakeState::create(noise::Role::Responder, {}, b->private_key.span());
    for (int m = 0; m < 3; ++m) {
      auto& w = m % 2 == 0 ? *i : *r;
      auto& rd = m % 2 == 0 ? *r : *i;
      auto n = w.write_message({}, buf);
      benchmark::DoNotOptimize(rd.read_message(std::span(buf).first(*n), payload));
    }
    benchmark::DoNotOptimize(i->into_transport());
    benchmark::DoNotOptimize(r->into_transport());
  }
}
BENCHMARK(BM_XXHandshake);

// Reference: the X25519 work of one handshake, done directly.
void BM_ReferenceX25519OfAHandshake(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> privates;
  std::vector<EVP_PKEY*> keys;
  for (int k = 0; k < 4; ++k) {
    privates.emplace_back(32, static_cast<std::uint8_t>(k + 1));
    keys.push_back(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privates.back().data(), 32));
  }
  std::uint8_t pub[32], shared[32];
  for (auto _ : state) {
    for (const auto& p : privates) {
      EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, p.data(), 32);
      std::size_t len = sizeof pub;
      EVP_PKEY_get_raw_public_key(key, pub, &len);
      EVP_PKEY_free(key);
    }
    for (int d = 0; d < 6; ++d) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys[d % 4], nullptr);
      EVP_PKEY_derive_init(ctx);
      EVP_PKEY_derive_set_peer(ctx, keys[(d + 1) % 4]);
      std::size_t len = sizeof shared;
      benchmark::DoNotOptimize(EVP_PKEY_derive(ctx, shared, &len));
      EVP_PKEY_CTX_free(ctx);
    }
  }
  for (auto* key : keys) EVP_PKEY_free(key);
}
BENCHMARK(BM_ReferenceX25519OfAHandshake);

std::pair<noise::TransportState, noise::TransportState> transports() {
  auto a = noise::generate_key_pair();
  auto b = noise::generate_key_pair();
  auto i = noise::HandshakeState::create(noise::Role::Initiator, {}, a->private_key.span());
  auto r = noise::HandshakeState::create(noise::Role::Responder, {}, b->private_key.span());
  std::vector<std::uint8_t> buf(1024), payload(1024);
  for (int m = 0; m < 3; ++m) {
    auto& w = m % 2 == 0 ? *i : *r;
    auto& rd = m % 2 == 0 ? *r : *i;
    auto n = w.write_message({}, buf);
    (void)rd.read_message(std::span(buf).first(*n), payload);
  }
  return {std::move(*i->into_transport()), std::move(*r->into_transport())};
}

void BM_TransportSealAndOpenMaxPlaintext(benchmark::State& state) {
  auto [tx, rx] = transports();
  std::vector<std::uint8_t> plain(secure::MAX_PLAINTEXT, 7), wire(secure::MAX_FRAME), back(secure::MAX_FRAME);
  for (auto _ : state) {
    auto n = tx.encrypt(plain, wire);
    benchmark::DoNotOptimize(rx.decrypt(std::span(wire).first(*n), back));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * secure::MAX_PLAINTEXT);
}
BENCHMARK(BM_TransportSealAndOpenMaxPlaintext);

// Reference: one bare ChaCha20-Poly1305 seal and one open of the same size.
void BM_ReferenceChaChaPolySealAndOpen(benchmark::State& state) {
  std::vector<std::uint8_t> plain(secure::MAX_PLAINTEXT, 7), wire(secure::MAX_FRAME), back(secure::MAX_FRAME);
  unsigned char key[32] = {1}, nonce[12] = {0}, tag[16];
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(e, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(d, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(e, wire.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(e, wire.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(d, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(d, back.data(), &len, wire.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(d, back.data() + len, &len));
    ++nonce[4];
  }
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX_free(d);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * secure::MAX_PLAINTEXT);
}
BENCHMARK(BM_ReferenceChaChaPolySealAndOpen);

}  // namespace

int main(int argc, char** argv) {
  const auto runs = bench::run_all(argc, argv);
  bench::print_ratio(runs, "XX handshake", "BM_XXHandshake", "BM_ReferenceX25519OfAHandshake", "its X25519 work",
                     bench::AtMost{1.5});
  bench::print_ratio(runs, "seal and open one 65,519-byte message", "BM_TransportSealAndOpenMaxPlaintext",
                     "BM_ReferenceChaChaPolySealAndOpen", "bare ChaCha20-Poly1305", bench::AtMost{1.2});
}
