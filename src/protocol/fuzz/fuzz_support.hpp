// The reference checks of the protocol fuzz targets. They stand on nlohmann's
// parser, compiled once here so the targets themselves build quickly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/action.hpp"
#include "protocol/advertisement.hpp"
#include "protocol/manifest.hpp"
#include "protocol/release.hpp"

namespace protocol::fuzz {

// Aborts unless `text` is one well-formed JSON text by our reader: whatever a
// record reader accepts must be.
void require_json(std::string_view text);

// Aborts when our reader and nlohmann's disagree on whether `text` is JSON,
// apart from what they are known to judge differently: a leading byte-order
// mark (refused by us, skipped by nlohmann), a number beyond a double's range
// (well-formed, refused by nlohmann) and a NUL byte after the value (where
// nlohmann ends its input).
void compare_acceptance(std::string_view text);

// Abort when nlohmann finds other values in the same text than the record
// read from it.
void compare_manifest(std::string_view text, const Manifest& manifest);
void compare_advertisement(std::string_view text, const Advertisement& advertisement);
void compare_release(std::string_view text, const Release& release);

// The action read from the value nlohmann parses from `data`; nothing when
// nlohmann refuses the text.
std::optional<ReadResult<Action>> read_action_text(const std::uint8_t* data, std::size_t size);

}  // namespace protocol::fuzz
