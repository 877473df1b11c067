/*
 * Builds, writes, reads and checks protocol envelopes as compact JSON. write_envelope emits the
 * envelope's own fields, then the body's "type" tag and, for body variants that have fields, a
 * "payload" object. The same writer runs over a SizeCounter to measure a text without producing
 * it. Reading gathers "type" and the raw "payload" text while read_members fills the remaining
 * fields. It then calls the kBodyMakers entry for the tag, which parses the payload for that
 * variant. validate_envelope is a separate acceptance step applied to an envelope after it has
 * been read.
 */
#include "protocol/envelope.hpp"

#include <chrono>
#include <limits>
#include <optional>

#include "protocol/detail/descriptions.hpp"
#include "protocol/rules.hpp"

namespace protocol {

namespace detail {
namespace {

template <class W>
void write_body_members(W& w, const Body& body) {
  // The flag is false here, unlike the true given to the first key "protocol" below, because the
  // envelope's own members are always written before the body's.
  w.key("type", false);
  w.string(body.tag());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // A body variant without fields writes no "payload" member at all, and make_body accepts
        // that absence for such variants.
        if constexpr (field_count<V>() > 0) {
          w.key("payload", false);
          write_record(w, v);
        }
      },
      body.value);
}

template <class Buf>
void write_envelope(Buf& out, const Envelope& envelope) {
  JsonWriter w(out);
  w.raw('{');
  write_fields(w, envelope);
  write_body_members(w, envelope.body);
  w.raw('}');
}

// A body of the variant with index I, its payload read from `payload` (the
// text of the envelope's `payload` value, when it has one).
template <std::size_t I>
Body make_body(std::optional<std::string_view> payload) {
  using V = std::variant_alternative_t<I, Body::Variant>;
  V v{};
  // A fieldless variant accepts either no payload or a JSON null payload; any other value is a
  // type error naming what the record expects.
  if constexpr (field_count<V>() == 0) {
    if (payload) {
      TextReader p(*payload);
      if (p.peek() != Kind::Null) throw_error(invalid_type(p.unexpected(), Record<V>::expecting));
    }
  } else {
    // A variant with fields needs an object payload, so a missing payload and a non-object payload
    // are both refused.
    if (!payload) throw_error(missing_field("payload"));
    TextReader p(*payload);
    if (p.peek() != Kind::Object) throw_error(invalid_type(p.unexpected(), Record<V>::expecting));
    p.begin_object();
    read_members(p, v);
  }
  return Body{std::move(v)};
}

// The table holds one reader per Body variant, in variant order. deserialize_envelope indexes it
// with the tag's numeric value, so tag values must line up with the variant indices.
template <std::size_t... I>
constexpr auto body_makers(std::index_sequence<I...>) {
  return std::array<Body (*)(std::optional<std::string_view>), sizeof...(I)>{&make_body<I>...};
}
constexpr auto kBodyMakers = body_makers(std::make_index_sequence<BODY_VARIANT_COUNT>{});

}  // namespace
}  // namespace detail

Envelope new_envelope(std::string_view own_device_id, Body body, runtime::RandomSource& random) {
  Envelope e;
  e.protocol = PROTOCOL_VERSION;
  e.id = runtime::new_uuid_v4(random);
  e.source_device = std::string(own_device_id);
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before 1970 gives a negative count, which is clamped to 0 instead of wrapping to a
  // huge unsigned value.
  e.timestamp = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  e.body = std::move(body);
  return e;
}

void serialize_envelope(const Envelope& envelope, runtime::SecureChars& out) {
  detail::write_envelope(out, envelope);
}

std::size_t serialized_envelope_size(const Envelope& envelope) {
  detail::SizeCounter counter;
  detail::write_envelope(counter, envelope);
  return counter.size;
}

// This writes the same members as serialize_envelope but with the widest values new_envelope can
// produce. The id is a 36-character UUID-shaped placeholder, and the timestamp is
// 18446744073709551615, the 20-digit maximum of a uint64.
std::size_t max_serialized_envelope_size(std::string_view own_device_id, const Body& body) {
  detail::SizeCounter counter;
  detail::JsonWriter w(counter);
  w.raw('{');
  w.key("protocol", true);
  w.u64(PROTOCOL_VERSION);
  w.key("id", false);
  w.string("00000000-0000-0000-0000-000000000000");
  w.key("source_device", false);
  w.string(own_device_id);
  w.key("timestamp", false);
  w.u64(std::numeric_limits<std::uint64_t>::max());
  detail::write_body_members(w, body);
  w.raw('}');
  return counter.size;
}

ReadResult<Envelope> deserialize_envelope(std::string_view text) {
  using namespace detail;
  try {
    TextReader r(text);
    if (r.peek() != Kind::Object) throw_error(invalid_type(r.unexpected(), Record<Envelope>::expecting));
    r.begin_object();
    Envelope envelope;
    bool have_type = false;
    BodyTag tag{};
    std::optional<std::string_view> payload;
    // The callback takes only "type" and "payload" and returns false for every other key. The
    // payload is kept as raw text because its shape depends on the tag, and keys may come in any
    // order, so "payload" can come before "type".
    read_members(r, envelope, [&](std::string_view key, TextReader& s, Envelope&) {
      if (key == "type") {
        if (have_type) throw_error(duplicate_field("type"));
        have_type = true;
        read_enum(s, tag);
        return true;
      }
      if (key == "payload") {
        if (payload) throw_error(duplicate_field("payload"));
        payload = s.capture_value();
        return true;
      }
      return false;
    });
    r.finish();
    // A missing type is refused even when a payload is present; a missing payload is left for
    // make_body to judge per variant.
    if (!have_type) throw_error(missing_field("type"));
    envelope.body = kBodyMakers[static_cast<std::size_t>(tag)](payload);
    return envelope;
  } catch (JsonError& e) {
    return std::unexpected(std::move(e.message));
  }
}

namespace {

// A token is exactly FILE_TOKEN_CHARS (64) hexadecimal digits, in either case.
bool is_token(std::string_view token) noexcept {
  if (token.size() != FILE_TOKEN_CHARS) return false;
  for (char c : token) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// There is one check per body type that has constraints. Types without an overload here fall to
// the template and are accepted as they are.
struct BodyCheck {
  bool operator()(const Body::Hello& b) const {
    return validate_device_name(b.device_name).has_value() && b.app_version.size() <= MAX_APP_VERSION_BYTES;
  }
  bool operator()(const Body::Clipboard& b) const {
    // The hash must equal sha256_hex of the received content exactly, so any change to the text or
    // its hash fails the check.
    return b.content.size() <= MAX_CLIPBOARD_TEXT_BYTES && b.content.find('\0') == std::string::npos &&
           is_uuid_text(b.event_id) && b.hash == sha256_hex(b.content);
  }
  bool operator()(const Body::Ack& b) const { return is_uuid_text(b.event_id); }
  bool operator()(const Body::InputBegin& b) const { return b.side < 4; }
  bool operator()(const Body::InputMouseButton& b) const { return b.button >= 1 && b.button <= 5; }
  bool operator()(const Body::InputKey& b) const { return b.scan != 0; }
  bool operator()(const Body::FileOffer& b) const {
    return is_uuid_text(b.event_id) && is_uuid_text(b.transfer_id) && is_token(b.token) && b.port != 0 &&
           b.file_count <= MAX_FILE_COUNT;
  }
  bool operator()(const Body::FileAccept& b) const { return is_uuid_text(b.transfer_id); }
  bool operator()(const Body::FileReject& b) const { return is_uuid_text(b.transfer_id); }
  bool operator()(const Body::FileCancel& b) const { return is_uuid_text(b.transfer_id); }
  bool operator()(const Body::FileComplete& b) const { return is_uuid_text(b.transfer_id); }
  bool operator()(const Body::FileError& b) const { return is_uuid_text(b.transfer_id); }
  template <class Other>
  bool operator()(const Other&) const {
    return true;
  }
};

}  // namespace

// The checks run in order: version, sender, id, then body. Each refusal reports the same error
// kind, so the caller cannot tell which check failed.
VoidResult validate_envelope(const Envelope& envelope, std::string_view expected_peer_id) {
  if (envelope.protocol != PROTOCOL_VERSION) return fail(UserErrorKind::Protocol);
  if (envelope.source_device != expected_peer_id) return fail(UserErrorKind::Protocol);
  if (!is_uuid_text(envelope.id)) return fail(UserErrorKind::Protocol);
  if (!std::visit(BodyCheck{}, envelope.body.value)) return fail(UserErrorKind::Protocol);
  return {};
}

}  // namespace protocol
