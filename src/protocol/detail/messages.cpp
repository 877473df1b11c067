/*
 * Builds the text of every reading-failure message and throws it as JsonError. The invalid_
 * builders pair a found-value wording with an expected wording, and the unexpected_ helpers,
 * together with float_text, produce the found-value half.
 */
#include "protocol/detail/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace protocol::detail {

void throw_error(std::string message) { throw JsonError{std::move(message)}; }

// One name is quoted alone, two are joined by "or", and three or more get "one of" with commas
// between them.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(field) + "`, ";
  if (expected.empty()) return out + "there are no fields";
  return out + "expected " + one_of(expected);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  if (expected.empty()) return out + "there are no variants";
  return out + "expected " + one_of(expected);
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

// Example: with_elements("struct Settings", 1) gives "struct Settings with 1 element"; every other
// count takes the plural.
std::string with_elements(std::string_view expecting, std::size_t count) {
  return std::string(expecting) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

std::string unexpected_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string unexpected_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string unexpected_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out in plain
  // decimal notation.
  char buf[64];
  // Examples: 0.0015 prints as 1.5e-03, giving digits "15", exponent -3 and point -2, so the
  // result is "0.0015". 1e20 gives digits "1" and point 21, so the result is "1" followed by
  // twenty zeros and ".0". 123.45 gives point 3 and "123.45". Zero prints as 0e+00 and becomes
  // "0.0".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // atoi accepts the exponent's explicit sign and leading zeros, as in "+20" or "-03".
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // value = 0.digits * 10^(exponent + 1)
  int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (negative) out += '-';
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string unexpected_float(double value) { return "floating point `" + float_text(value) + "`"; }

std::string unexpected_string(std::string_view value) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
      code = static_cast<unsigned char>(value[i + 1]);
      ++i;
    } else {
      out += static_cast<char>(c);
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  }
  out += '"';
  return out;
}

}  // namespace protocol::detail
