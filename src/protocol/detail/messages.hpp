// The one builder of every reading-failure message, and the wording of the
// value found where another was expected.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace protocol::detail {

// Thrown inside the readers and turned into the failure side of ReadResult at
// the public boundary; never leaves the library.
struct JsonError {
  std::string message;
};

[[noreturn]] void throw_error(std::string message);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string missing_field(std::string_view field);
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string duplicate_field(std::string_view field);
inline constexpr std::string_view kMapWithSingleKey = "invalid value: map, expected map with a single key";

// "{expecting} with N element(s)" and "N element(s) in sequence".
std::string with_elements(std::string_view expecting, std::size_t count);
std::string elements_in_sequence(std::size_t count);

// What was found, as an "invalid type" or "invalid value" message names it.
std::string unexpected_bool(bool value);
std::string unexpected_unsigned(std::uint64_t value);
std::string unexpected_signed(std::int64_t value);
std::string unexpected_float(double value);
std::string unexpected_string(std::string_view value);
inline constexpr std::string_view kUnexpectedNull = "null";
inline constexpr std::string_view kUnexpectedSequence = "sequence";
inline constexpr std::string_view kUnexpectedMap = "map";

// Shortest decimal form that reads back as the same double, never in
// exponent notation, with ".0" added when it holds no decimal point.
std::string float_text(double value);

}  // namespace protocol::detail
