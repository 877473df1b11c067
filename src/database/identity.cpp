/*
 * Creates, stores and verifies the device's own long-term X25519 identity, and picks a default
 * device name. load_or_create_identity reads the single identity row. When it exists, the private
 * key is unprotected through dpapi_crypt and checked in several ways against the stored public
 * key, device id and name. When it is absent, generate_identity makes a fresh identity, whose
 * private key is sealed with dpapi_crypt before the row is inserted. x25519_public_key serves both
 * paths, and default_device_name picks a name from the environment or the host name, using
 * is_blank.
 */
#include "database/identity.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "database/device_id.hpp"
#include "platform/host_name.hpp"
#include "platform/secret_protector.hpp"
#include "protocol/rules.hpp"
#include "runtime/random.hpp"

namespace database {

namespace {

// Deleter that lets the OpenSSL key object be freed on every return path of x25519_public_key.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

// Every key or protection failure in this file is reported as UserErrorKind::Identity, with no
// further detail.
std::unexpected<UserErrorKind> identity_fail() { return fail(UserErrorKind::Identity); }

}  // namespace

Result<std::array<std::uint8_t, 32>> x25519_public_key(std::span<const std::uint8_t, 32> private_key) {
  // OpenSSL builds a key object from the 32 raw bytes, and the raw public half is read back out of
  // it.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return identity_fail();
  std::array<std::uint8_t, 32> public_key{};
  // `size` goes in as the buffer capacity and comes back as the number of bytes written, so any
  // result other than 32 counts as failure.
  std::size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &size) != 1 || size != public_key.size()) {
    return identity_fail();
  }
  return public_key;
}

Result<DeviceIdentity> generate_identity(std::string_view name) {
  // The name is checked before any randomness is drawn, so a bad name reports Protocol rather than
  // Identity.
  if (auto named = protocol::validate_device_name(name); !named) return fail(UserErrorKind::Protocol);
  DeviceIdentity identity;
  // X25519 accepts any 32 bytes as a private key (it clamps them itself).
  runtime::os_random().fill(identity.private_key.span());
  auto public_key = x25519_public_key(identity.private_key.span());
  if (!public_key) return identity_fail();
  identity.public_key = *public_key;
  identity.installation_id = runtime::new_uuid_v4();
  // The device id is derived from the public key, so this must follow the assignment of
  // public_key.
  identity.device_id = network::secure::device_id_for_key(identity.public_key);
  identity.device_name = std::string(name);
  return identity;
}

Result<runtime::SecureBytes> dpapi_crypt(platform::SecretProtector& protector, std::string_view installation_id,
                                         std::span<const std::uint8_t> data, CryptMode mode) {
  if (data.size() > UINT32_MAX) return identity_fail();
  if (mode == CryptMode::Protect) {
    auto sealed = protector.protect(installation_id, data);
    // An empty sealed output is treated as failure, so an empty protected key is never stored.
    if (!sealed || sealed->empty()) return identity_fail();
    return runtime::SecureBytes(sealed->begin(), sealed->end());
  }
  // The installation id read from the row is passed here; it is the value the key was protected
  // with when the row was created.
  auto opened = protector.unprotect(installation_id, data);
  if (!opened) return identity_fail();
  return std::move(*opened);
}

Result<DeviceIdentity> load_or_create_identity(Connection& connection, std::string_view default_name,
                                               platform::SecretProtector& protector) {
  // The schema's CHECK(singleton=1) allows at most one row, so step() is true exactly when an
  // identity is stored.
  Statement query = WF_TRY(connection.prepare(
      "SELECT installation_id,device_id,device_name,public_key,protected_private_key FROM identity WHERE "
      "singleton=1"));

  if (WF_TRY(query.step())) {
    auto installation_id = query.column_text(0);
    auto device_id = query.column_text(1);
    auto device_name = query.column_text(2);
    auto public_key = query.column_blob(3);
    auto protected_key = query.column_blob(4);
    // An unreadable column fails with Database instead of creating a new identity, so a stored row
    // is never replaced.
    if (!installation_id || !device_id || !device_name || !public_key || !protected_key) {
      return fail(UserErrorKind::Database, "identity row unreadable");
    }
    // `plain` is a wiping buffer: every early return below erases it.
    auto plain = dpapi_crypt(protector, *installation_id, *protected_key, CryptMode::Unprotect);
    if (!plain) return identity_fail();
    // Both lengths must be 32 before the copy below, which writes plain->size() bytes into the
    // 32-byte private key.
    if (public_key->size() != 32 || plain->size() != 32) return identity_fail();
    if (network::secure::device_id_for_key(*public_key) != *device_id) return identity_fail();

    DeviceIdentity identity;
    std::copy(plain->begin(), plain->end(), identity.private_key.data());
    plain->clear();
    auto derived = x25519_public_key(identity.private_key.span());
    // Deriving the public key from the unprotected private key catches a sealed key that opens but
    // belongs to a different key pair.
    if (!derived || !std::equal(derived->begin(), derived->end(), public_key->begin())) return identity_fail();
    // The name is checked last: a row that fails only this check yields Protocol, not Identity.
    if (auto named = protocol::validate_device_name(*device_name); !named) return fail(UserErrorKind::Protocol);

    identity.installation_id = std::move(*installation_id);
    identity.device_id = std::move(*device_id);
    identity.device_name = std::move(*device_name);
    std::copy(public_key->begin(), public_key->end(), identity.public_key.begin());
    return identity;
  }

  // From here on no row exists. A bad default_name surfaces as Protocol, and a key failure
  // surfaces as Identity.
  DeviceIdentity created = WF_TRY(generate_identity(default_name));
  auto sealed = dpapi_crypt(protector, created.installation_id, created.private_key.span(), CryptMode::Protect);
  if (!sealed) return identity_fail();

  // The values follow the schema's column order: singleton, installation_id, device_id,
  // device_name, public_key, protected_private_key and created_at. The last is set by SQLite's
  // unixepoch().
  Statement insert = WF_TRY(connection.prepare("INSERT INTO identity VALUES (1,?1,?2,?3,?4,?5,unixepoch())"));
  WF_TRY(insert.bind_text(1, created.installation_id));
  WF_TRY(insert.bind_text(2, created.device_id));
  WF_TRY(insert.bind_text(3, created.device_name));
  WF_TRY(insert.bind_blob(4, created.public_key));
  WF_TRY(insert.bind_blob(5, *sealed));
  WF_TRY(insert.run());
  return created;
}

namespace detail {

// Sources are tried in order, and each one that is missing or not valid UTF-8 is skipped. For
// example, with COMPUTERNAME unset and HOSTNAME "build-01.lan", the result is "build-01".
std::string default_device_name_from(const std::function<std::optional<std::string>(const char*)>& read_env,
                                     const std::optional<std::string>& host_name) {
  auto usable = [](const std::optional<std::string>& value) {
    return value.has_value() && protocol::is_valid_utf8(*value);
  };
  std::optional<std::string> value = read_env("COMPUTERNAME");
  if (!usable(value)) value = read_env("HOSTNAME");
  if (!usable(value)) value = host_name;
  if (!usable(value)) return "My PC";

  // When there is no dot, find returns npos and the whole value is kept. Surrounding spaces are
  // kept too. A value like ".lan" leaves "", which is_blank treats as blank.
  std::string part = value->substr(0, value->find('.'));
  if (is_blank(part)) return "My PC";
  return part;
}

// Decodes UTF-8 by hand: the lead byte gives the sequence length and the top bits, and each
// continuation byte adds 6 bits. For example, C2 A0 gives (0x02<<6)|0x20 = 0xA0, which is white
// space. Empty text returns true.
bool is_blank(std::string_view text) {
  // White_Space characters: U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
  // U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t length;
    if (c < 0x80) {
      cp = c;
      length = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      length = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      length = 3;
    } else {
      cp = c & 0x07;
      length = 4;
    }
    // A sequence cut off by the end of the text makes the text count as not blank, without reading
    // past its end.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const bool white = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (!white) return false;
    i += length;
  }
  return true;
}

}  // namespace detail

// Environment variables are read with getenv, and missing ones become nullopt for
// default_device_name_from.
std::string default_device_name() {
  auto read_env = [](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
  return detail::default_device_name_from(read_env, platform::host_name());
}

}  // namespace database
