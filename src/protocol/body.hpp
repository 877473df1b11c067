// The 21 wire messages of the control channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace protocol {

// Holds exactly one control-channel message. Each alternative's wire tag is the name at the same
// position in EnumNames<BodyTag>::names, so adding, removing or reordering an alternative means
// changing that table in step.
struct Body {
  struct Hello {  // "device.hello"
    std::string device_name;
    std::string app_version;
    bool operator==(const Hello&) const = default;
  };
  // Approve, Deny, Ready, Ping, Pong, InputReturn and InputPause carry no fields, and their
  // records are described as unit variants with empty field lists.
  struct Approve {  // "pair.approve"
    bool operator==(const Approve&) const = default;
  };
  struct Deny {  // "pair.deny"
    bool operator==(const Deny&) const = default;
  };
  struct Ready {  // "pair.ready"
    bool operator==(const Ready&) const = default;
  };
  struct Ping {  // "device.ping"
    bool operator==(const Ping&) const = default;
  };
  struct Pong {  // "device.pong"
    bool operator==(const Pong&) const = default;
  };
  // The hash travels as a separate field beside content; nothing here computes it or checks it
  // against the content.
  struct Clipboard {  // "clipboard.text"
    std::string event_id;
    std::string content;
    std::string hash;  // sha256_hex of content
    bool operator==(const Clipboard&) const = default;
  };
  struct Ack {  // "clipboard.ack"
    std::string event_id;
    bool operator==(const Ack&) const = default;
  };
  // Side is a single byte, and the coordinates are unsigned 16-bit, so each lies between 0 and
  // 65535.
  struct InputBegin {  // "input.begin"
    std::uint8_t side = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const InputBegin&) const = default;
  };
  // The deltas are signed 16-bit, so a single move spans at most -32768 to 32767 on each axis.
  struct InputMove {  // "input.move"
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    bool operator==(const InputMove&) const = default;
  };
  struct InputMouseButton {  // "input.mouse_button"
    std::uint8_t button = 0;
    bool down = false;
    bool operator==(const InputMouseButton&) const = default;
  };
  struct InputWheel {  // "input.wheel"
    std::int16_t vertical = 0;
    std::int16_t horizontal = 0;
    bool operator==(const InputWheel&) const = default;
  };
  struct InputKey {  // "input.key"
    std::uint16_t scan = 0;
    bool extended = false;
    bool down = false;
    bool operator==(const InputKey&) const = default;
  };
  struct InputReturn {  // "input.return"
    bool operator==(const InputReturn&) const = default;
  };
  struct InputPause {  // "input.pause"
    bool operator==(const InputPause&) const = default;
  };
  // The port is 16-bit, while file_count and total_bytes are 64-bit, so totals of more than 4 GiB
  // still fit.
  struct FileOffer {  // "file.offer"
    std::string event_id;
    std::string transfer_id;
    std::string token;
    std::uint16_t port = 0;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(const FileOffer&) const = default;
  };
  struct FileAccept {  // "file.accept"
    std::string transfer_id;
    bool operator==(const FileAccept&) const = default;
  };
  struct FileReject {  // "file.reject"
    std::string transfer_id;
    bool operator==(const FileReject&) const = default;
  };
  struct FileCancel {  // "file.cancel"
    std::string transfer_id;
    bool operator==(const FileCancel&) const = default;
  };
  struct FileComplete {  // "file.complete"
    std::string transfer_id;
    bool operator==(const FileComplete&) const = default;
  };
  struct FileError {  // "file.error"
    std::string transfer_id;
    bool operator==(const FileError&) const = default;
  };

  // Alternatives in index order (the index is never sent; the tag is).
  using Variant = std::variant<Hello, Approve, Deny, Ready, Ping, Pong, Clipboard, Ack, InputBegin,
                               InputMove, InputMouseButton, InputWheel, InputKey, InputReturn,
                               InputPause, FileOffer, FileAccept, FileReject, FileCancel,
                               FileComplete, FileError>;

  Variant value;

  // The wire tag of the message, for example "device.ping".
  std::string_view tag() const noexcept;
  // This is the position in Variant: Ping gives 4, and body_tag(4) is "device.ping".
  std::size_t index() const noexcept { return value.index(); }
  // An independent copy, texts included.
  Body clone() const { return *this; }

  // Each accessor takes the alternative type itself, for example is<Body::Ping>(). get_if returns
  // null while another alternative is held.
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&value); }

  // Equality is defaulted through std::variant. Messages of different alternatives are unequal,
  // and messages of the same alternative compare every field in declared order.
  bool operator==(const Body&) const = default;
};

// This is 21, the count that body.cpp checks the tag table's length against.
inline constexpr std::size_t BODY_VARIANT_COUNT = std::variant_size_v<Body::Variant>;

// The tag of the variant with this index (index < BODY_VARIANT_COUNT).
std::string_view body_tag(std::size_t index) noexcept;

}  // namespace protocol
