// DNS messages as multicast DNS uses them: a reader with hard bounds for
// packets from the network, and a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace discovery::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeNsec = 47;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;     // wire form, length bytes and the root included
inline constexpr std::size_t kMaxMessageSize = 9000;   // the largest multicast DNS message
inline constexpr std::size_t kMaxCompressionJumps = 32;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

// A domain name as its labels, without the root. Comparisons ignore ASCII
// letter case, as DNS does.
struct Name {
  std::vector<std::string> labels;

  // "a.b.local." or "a.b.local" to labels; nothing when a label is empty
  // or too long or the name is too long. Labels hold no dots here.
  static std::optional<Name> from_text(std::string_view text);
  // Labels joined by dots, with a final dot.
  std::string to_text() const;
  // Length of the wire form without compression.
  std::size_t wire_length() const;
  bool equals(const Name& other) const;
  friend bool operator==(const Name& a, const Name& b) { return a.equals(b); }
};

// The name lower-cased in ASCII, for use as a map key.
std::string canonical_key(const Name& name);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool unicast_response = false;  // the top bit of the class (QU)
  friend bool operator==(const Question&, const Question&) = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};

struct ResourceRecord {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool cache_flush = false;  // the top bit of the class
  std::uint32_t ttl = 0;
  // The data, by type: A in `a`, PTR in `ptr`, SRV in `srv`, TXT in `txt`;
  // every other type keeps its bytes in `raw`.
  std::uint32_t a = 0;
  Name ptr;
  SrvData srv;
  std::vector<std::string> txt;
  std::vector<std::uint8_t> raw;

  // Same name, type, class and data (TTL and cache-flush left aside).
  bool same_record(const ResourceRecord& other) const;
  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

// Reads one message. Nothing when it breaks any bound: a label over 63 bytes
// or a name over 255, a compression pointer that does not point strictly
// before every earlier position of the same name, counts that the packet
// cannot hold, data that runs past its record or the packet, bytes left after
// the last record, or a packet over kMaxMessageSize.
std::optional<Message> parse_message(std::span<const std::uint8_t> packet);

// Writes one message, compressing names against earlier ones. Nothing when a
// name, label or TXT string is over its bound or the result would pass
// kMaxMessageSize.
std::optional<std::vector<std::uint8_t>> serialize_message(const Message& message);

}  // namespace discovery::dns
