// A strict pull reader over JSON text and a compact writer that appends to a
// caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/secure_buffer.hpp"

namespace protocol::detail {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One JSON number as read. `integer` means written without fraction or
// exponent; `fits` that an integer's value fits in 64 bits (u64 when
// non-negative, i64 when negative). `value` is the number as a double; it is
// set whenever the number is not a fitting integer.
struct Number {
  bool integer = false;
  bool negative = false;
  bool fits = false;
  std::uint64_t magnitude = 0;
  double value = 0;
};

// The wording of a number found where something else was expected.
std::string describe_number(const Number& n);

// Reads one JSON text token by token. Refuses, with a message naming the
// position: a leading byte-order mark, ill-formed UTF-8, lone surrogate
// escapes, raw control characters in strings, and anything but space, tab,
// line feed and carriage return after the value. Nesting is handled without
// recursion, so hostile depth costs no stack.
class TextReader {
 public:
  static constexpr bool kNested = false;

  explicit TextReader(std::string_view text) noexcept;

  // The kind of the next value (white space skipped); fails on anything that
  // cannot start a value.
  Kind peek();
  void read_null();
  bool read_bool();
  Number read_number();
  // Replaces `out` with the decoded string.
  void read_string(std::string& out);

  void begin_object();
  // The next member's key (valid until the next call), positioned on its
  // value; false once the object has ended.
  bool next_key(std::string_view& key);
  void begin_array();
  // True when positioned on a further element; false once the array ended.
  bool next_element();
  // The number of elements of the array being read (reads to its end).
  std::size_t count_array_total();

  void skip_value();
  // Skips the next value and returns its text.
  std::string_view capture_value();
  // The wording of the next value, as an "invalid type" message names it.
  std::string unexpected();
  // Only white space may follow.
  void finish();

  [[noreturn]] void syntax_error(std::string_view what) const;

 private:
  struct Frame {
    bool first;
    std::size_t index;
  };
  void skip_ws() noexcept;
  void expect_literal(std::string_view lit);
  // Decodes the string at p_ (on its opening quote) into out, or only
  // validates it when out is null.
  void scan_string(std::string* out);
  Number scan_number();

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<Frame> frames_;
  std::string key_scratch_;
};

// True when `text` holds exactly one JSON value with only white space around
// it, by the same strict rules.
bool json_text_accepts(std::string_view text) noexcept;

// Appending to the buffers a writer may target.
inline void append(std::string& out, const char* p, std::size_t n) { out.append(p, n); }
inline void append(runtime::SecureChars& out, const char* p, std::size_t n) { out.insert(out.end(), p, p + n); }
struct SizeCounter {
  std::size_t size = 0;
};
inline void append(SizeCounter& out, const char*, std::size_t n) { out.size += n; }

// Compact JSON: `"`, `\` and the characters below U+0020 escaped (\b \f \n \r
// \t by name, the rest as \u00xx); everything else written as it stands.
template <class Buf>
class JsonWriter {
 public:
  explicit JsonWriter(Buf& out) : out_(out) {}

  void raw(std::string_view s) { append(out_, s.data(), s.size()); }
  void raw(char c) { append(out_, &c, 1); }
  void null() { raw("null"); }
  void boolean(bool v) { raw(v ? std::string_view("true") : std::string_view("false")); }
  void u64(std::uint64_t v) {
    char buf[24];
    char* e = buf + sizeof buf;
    char* p = e;
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    append(out_, p, static_cast<std::size_t>(e - p));
  }
  void i64(std::int64_t v) {
    if (v < 0) {
      raw('-');
      u64(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v));
    } else {
      u64(static_cast<std::uint64_t>(v));
    }
  }
  void string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    raw('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      append(out_, s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\b': raw("\\b"); break;
        case '\f': raw("\\f"); break;
        case '\n': raw("\\n"); break;
        case '\r': raw("\\r"); break;
        case '\t': raw("\\t"); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          append(out_, esc, 6);
        }
      }
    }
    append(out_, s.data() + run, s.size() - run);
    raw('"');
  }
  // `,` unless first, then `"name":`.
  void key(std::string_view name, bool first) {
    if (!first) raw(',');
    string(name);
    raw(':');
  }

 private:
  Buf& out_;
};

}  // namespace protocol::detail
