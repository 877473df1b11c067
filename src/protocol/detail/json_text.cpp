/*
 * Implements a pull reader that walks JSON text with three raw pointers, checks the text as it
 * goes, and throws through syntax_error with a line and column. Callers ask peek for the kind of
 * the next value and then call the matching read_ method. For containers they call begin_object or
 * begin_array, then next_key or next_element until it returns false; each begin pushes a Frame and
 * the closing call pops it. skip_value and capture_value consume any value using an explicit
 * bracket stack instead of recursion. json_text_accepts combines skip_value and finish to check a
 * whole text without decoding it.
 */
#include "protocol/detail/json_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "protocol/detail/messages.hpp"

namespace protocol::detail {

// A fitting integer is named by its exact signed or unsigned value, and anything else by its
// double. A negative zero takes the unsigned branch, so "-0" reads as integer `0`.
std::string describe_number(const Number& n) {
  if (n.integer && n.fits) {
    if (n.negative && n.magnitude != 0) {
      // A magnitude of 2^63 cannot be negated inside int64, so the minimum is named directly;
      // -9223372036854775808 takes this path.
      if (n.magnitude == (std::uint64_t{1} << 63)) return unexpected_signed(std::numeric_limits<std::int64_t>::min());
      return unexpected_signed(-static_cast<std::int64_t>(n.magnitude));
    }
    return unexpected_unsigned(n.magnitude);
  }
  return unexpected_float(n.value);
}

TextReader::TextReader(std::string_view text) noexcept
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

void TextReader::syntax_error(std::string_view what) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < p_; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  std::size_t column = static_cast<std::size_t>(p_ - line_start) + 1;
  throw_error(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

void TextReader::skip_ws() noexcept {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

// Decides from the first byte only, so "nul" or a malformed number is caught later by the read or
// skip that consumes it.
Kind TextReader::peek() {
  skip_ws();
  if (p_ == end_) syntax_error("EOF while parsing a value");
  switch (*p_) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: syntax_error("expected value");
  }
}

// The length check comes first, so a literal cut off by the end of the text fails instead of being
// compared past end_.
void TextReader::expect_literal(std::string_view lit) {
  if (static_cast<std::size_t>(end_ - p_) < lit.size() || std::string_view(p_, lit.size()) != lit) {
    syntax_error("expected value");
  }
  p_ += lit.size();
}

void TextReader::read_null() {
  skip_ws();
  expect_literal("null");
}

bool TextReader::read_bool() {
  skip_ws();
  if (p_ < end_ && *p_ == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

Number TextReader::read_number() {
  skip_ws();
  return scan_number();
}

// Starts exactly at p_ and skips no white space. Integer digits are accumulated into magnitude.
// Fraction and exponent digits are only checked, because from_chars later converts the whole span
// from start whenever a double is needed.
Number TextReader::scan_number() {
  Number n;
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') {
    n.negative = true;
    ++p_;
  }
  if (p_ == end_ || *p_ < '0' || *p_ > '9') syntax_error("invalid number");
  bool overflow = false;
  // A leading zero stands alone: in "01" the '1' is left for the caller, where it becomes an
  // error.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      // Accumulation stops once another digit would pass 2^64-1, but digits are still consumed so
      // the number's extent is found. For example, 18446744073709551615 fits, and any longer
      // integer overflows.
      if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) n.magnitude = n.magnitude * 10 + d;
      ++p_;
    }
  }
  n.integer = true;
  bool exponent_negative = false;
  if (p_ < end_ && *p_ == '.') {
    n.integer = false;
    ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') syntax_error("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    n.integer = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      exponent_negative = *p_ == '-';
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') syntax_error("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  // Negative integers fit down to -2^63, so their magnitude may be one more than the int64
  // maximum.
  if (n.integer && !overflow) {
    n.fits = !n.negative || n.magnitude <= (std::uint64_t{1} << 63);
  }
  if (!n.integer || !n.fits) {
    double v = 0;
    auto res = std::from_chars(start, p_, v);
    // An exponent above the double range gives infinity and one below gives zero, with the sign
    // then restored: "1e400" becomes inf and "-1e-400" becomes -0.0. A plain integer can only
    // overflow upward.
    if (res.ec == std::errc::result_out_of_range) {
      bool huge = n.integer || !exponent_negative;
      v = huge ? std::numeric_limits<double>::infinity() : 0.0;
      if (n.negative) v = -v;
    }
    n.value = v;
  }
  return n;
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) noexcept {
  // The narrowed second-byte ranges reject overlong forms (E0, F0), UTF-16 surrogates (ED) and
  // code points past U+10FFFF (F4); C0, C1 and F5 to FF are never accepted as leads.
  unsigned char c = p[0];
  std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Callers pass only code points up to U+10FFFF that are not surrogates. Example: U+00E9 gives C3
// A9.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

// Plain bytes are not copied one at a time. run marks the start of pending unescaped text, which
// is flushed into out in one append before each escape and at the closing quote. When out is null,
// the same checks run without building anything.
void TextReader::scan_string(std::string* out) {
  ++p_;  // opening quote
  if (out) out->clear();
  const char* run = p_;
  auto flush = [&](const char* upto) {
    if (out) out->append(run, static_cast<std::size_t>(upto - run));
  };
  for (;;) {
    if (p_ == end_) syntax_error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      flush(p_);
      ++p_;
      return;
    }
    if (c < 0x20) syntax_error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80 && c != '\\') {
      ++p_;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                      reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) syntax_error("invalid unicode code point");
      p_ += len;
      continue;
    }
    // An escape.
    flush(p_);
    ++p_;
    if (p_ == end_) syntax_error("EOF while parsing a string");
    char e = *p_++;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      // Steps back so that the reported column points at the bad escape letter.
      default: --p_; syntax_error("invalid escape");
    }
    if (simple) {
      if (out) *out += simple;
      run = p_;
      continue;
    }
    auto read_hex4 = [&]() -> std::uint32_t {
      if (end_ - p_ < 4) syntax_error("EOF while parsing a string");
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        int h = hex_value(p_[i]);
        if (h < 0) syntax_error("invalid escape");
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      p_ += 4;
      return v;
    };
    std::uint32_t cp = read_hex4();
    if (cp >= 0xdc00 && cp <= 0xdfff) syntax_error("lone trailing surrogate in hex escape");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') syntax_error("unexpected end of hex escape");
      p_ += 2;
      std::uint32_t low = read_hex4();
      if (low < 0xdc00 || low > 0xdfff) syntax_error("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    if (out) put_utf8(*out, cp);
    run = p_;
  }
}

void TextReader::read_string(std::string& out) {
  skip_ws();
  if (p_ == end_ || *p_ != '"') syntax_error("expected string");
  scan_string(&out);
}

void TextReader::begin_object() {
  skip_ws();
  if (p_ == end_ || *p_ != '{') syntax_error("expected object");
  ++p_;
  frames_.push_back({true, 0});
}

// Keys are decoded into key_scratch_, which the next call overwrites. A comma is required before
// every member except the first, so {"a":1,} fails because a key must follow the comma.
bool TextReader::next_key(std::string_view& key) {
  Frame& f = frames_.back();
  skip_ws();
  if (p_ == end_) syntax_error("EOF while parsing an object");
  if (*p_ == '}') {
    ++p_;
    frames_.pop_back();
    return false;
  }
  if (!f.first) {
    if (*p_ != ',') syntax_error("expected `,` or `}`");
    ++p_;
    skip_ws();
    if (p_ == end_) syntax_error("EOF while parsing an object");
  }
  f.first = false;
  ++f.index;
  if (*p_ != '"') syntax_error("key must be a string");
  scan_string(&key_scratch_);
  skip_ws();
  if (p_ == end_ || *p_ != ':') syntax_error("expected `:`");
  ++p_;
  key = key_scratch_;
  return true;
}

void TextReader::begin_array() {
  skip_ws();
  if (p_ == end_ || *p_ != '[') syntax_error("expected array");
  ++p_;
  frames_.push_back({true, 0});
}

// Leaves p_ on the element's first byte. A trailing comma, as in [1,], is refused later when peek
// finds ']' instead of a value.
bool TextReader::next_element() {
  Frame& f = frames_.back();
  skip_ws();
  if (p_ == end_) syntax_error("EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    frames_.pop_back();
    return false;
  }
  if (!f.first) {
    if (*p_ != ',') syntax_error("expected `,` or `]`");
    ++p_;
  }
  f.first = false;
  ++f.index;
  return true;
}

// Called after next_element has started an element beyond those wanted, so index already counts
// it. Example: reading [1,2,3,4,5] into 3 fields, index is 4 when the fourth element starts, and
// the loop adds one more, giving 5.
std::size_t TextReader::count_array_total() {
  std::size_t n = frames_.back().index;
  skip_value();
  while (next_element()) {
    ++n;
    skip_value();
  }
  return n;
}

// Each pass of the outer loop starts on a value. An empty container closes at once. A non-empty
// one pushes its closer, and an object also consumes its first key and colon before looping to
// that member's value.
void TextReader::skip_value() {
  std::string closers;  // the closing bracket of every open container
  for (;;) {
    // At the start of a value.
    Kind k = peek();
    switch (k) {
      case Kind::Null: expect_literal("null"); break;
      case Kind::Bool: read_bool(); break;
      case Kind::Number: scan_number(); break;
      case Kind::String: scan_string(nullptr); break;
      case Kind::Array:
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          break;
        }
        closers += ']';
        continue;
      case Kind::Object:
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          break;
        }
        closers += '}';
        if (p_ == end_ || *p_ != '"') syntax_error("key must be a string");
        scan_string(nullptr);
        skip_ws();
        if (p_ == end_ || *p_ != ':') syntax_error("expected `:`");
        ++p_;
        continue;
    }
    // After a complete value: close containers or move to the next member.
    for (;;) {
      if (closers.empty()) return;
      skip_ws();
      if (p_ == end_) syntax_error("EOF while parsing a value");
      // A byte matching the innermost closer ends that container, and closing continues outward;
      // otherwise a comma must introduce the container's next member. Example: in [1,{}], the
      // comma after 1 loops back, {} closes at once, and ']' empties the stack.
      if (*p_ == closers.back()) {
        ++p_;
        closers.pop_back();
        continue;
      }
      if (*p_ != ',') syntax_error(closers.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
      ++p_;
      if (closers.back() == '}') {
        skip_ws();
        if (p_ == end_ || *p_ != '"') syntax_error("key must be a string");
        scan_string(nullptr);
        skip_ws();
        if (p_ == end_ || *p_ != ':') syntax_error("expected `:`");
        ++p_;
      }
      break;
    }
  }
}

// Returns a view into the original text without its leading white space, so the view lasts only as
// long as that text.
std::string_view TextReader::capture_value() {
  skip_ws();
  const char* start = p_;
  skip_value();
  return {start, static_cast<std::size_t>(p_ - start)};
}

// Consumes scalars while describing them; arrays and objects are only named and are left unread.
std::string TextReader::unexpected() {
  switch (peek()) {
    case Kind::Null: read_null(); return std::string(kUnexpectedNull);
    case Kind::Bool: return unexpected_bool(read_bool());
    case Kind::Number: return describe_number(read_number());
    case Kind::String: {
      std::string s;
      read_string(s);
      return unexpected_string(s);
    }
    case Kind::Array: return std::string(kUnexpectedSequence);
    case Kind::Object: return std::string(kUnexpectedMap);
  }
  return std::string(kUnexpectedNull);
}

void TextReader::finish() {
  skip_ws();
  if (p_ != end_) syntax_error("trailing characters");
}

// A JsonError means the text was refused. Any other exception also yields false, which keeps the
// noexcept promise.
bool json_text_accepts(std::string_view text) noexcept {
  try {
    TextReader r(text);
    r.skip_value();
    r.finish();
    return true;
  } catch (const JsonError&) {
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace protocol::detail
