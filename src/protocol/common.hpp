// Constants and the reading-result type shared by every record of the
// protocol library.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace protocol {

// The number in the `protocol` key of envelopes and advertisements and in the
// mDNS TXT key `protocol_version`; receivers accept exactly this value.
inline constexpr std::uint8_t PROTOCOL_VERSION = 2;

// The result of reading a record from JSON: the record, or a message that
// describes the first problem met (for diagnosis only, except for actions,
// whose message is returned to the page).
template <class T>
using ReadResult = std::expected<T, std::string>;

}  // namespace protocol
