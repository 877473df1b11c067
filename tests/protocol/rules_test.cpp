// Display names, digests and the strictness of the text reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/detail/json_text.hpp"
#include "protocol/manifest.hpp"
#include "protocol/preferences.hpp"
#include "protocol/rules.hpp"

namespace {

// Appends s to itself n times, so any n of zero or less gives an empty string; the name cases use
// it to sit exactly on the length limit and one past it.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts characters, not bytes: 80 four-byte characters (320 bytes) pass and 81 fail.
// Names that hold only white space of any script fail, and white space around or between words is
// kept.
TEST(DeviceName, Rules) {
  struct Case {
    std::string name;
    bool ok;
    const char* why;
  };
  // A trailing space is counted like any other character, so "a" times 80 plus a space fails at
  // 81.
  const Case cases[] = {
      {"", false, "empty"},
      {"   ", false, "three spaces"},
      {"\u00a0\u00a0", false, "only no-break spaces"},
      {"\u3000", false, "only ideographic space"},
      {"\u2028\u205f", false, "only separators"},
      {" Desk ", true, "spaces around a word are kept"},
      {repeat("a", 80), true, "80 characters"},
      {repeat("a", 81), false, "81 characters"},
      {repeat("a", 80) + " ", false, "81st is a trailing space"},
      {repeat("\U0001F600", 80), true, "80 characters of four bytes"},
      {repeat("\U0001F600", 81), false, "81 characters of four bytes"},
      {"a\tb", false, "tab"},
      {"a\nb", false, "line feed"},
      {"a\x7f" "b", false, "delete"},
      {"a\u0085b", false, "next line"},
      {"a\u009fb", false, "C1 control"},
      {"Desk\u00a0PC", true, "no-break space between words"},
      {std::string("a\0b", 3), false, "NUL"},
      {"\xff", false, "ill-formed UTF-8"},
      {"\xed\xa0\x80", false, "encoded surrogate"},
      {"Büro-PC 名前", true, "letters of several scripts"},
  };
  for (const auto& c : cases) {
    auto r = protocol::validate_device_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    // Only a rejected name has an error to check, and every rejection must carry the Protocol
    // kind.
    if (!r) {
      EXPECT_EQ(r.error(), UserErrorKind::Protocol);
    }
  }
}

// Covers the zero-length input, a short input, and a million-byte input that spans many blocks,
// all compared with lowercase hex digests.
TEST(Digest, Sha256Hex) {
  EXPECT_EQ(protocol::sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(protocol::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string million(1000000, 'a');
  EXPECT_EQ(protocol::sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Each case runs one manifest entry through deserialize_entry. The cases cover what the entry's
// own format leaves open: encoding errors, surrogate escapes, raw control bytes and what may
// follow the object.
TEST(TextReader, StrictnessWhereTheFormIsSilent) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The raw text is spliced into the JSON string without escaping, so each test's bytes reach the
  // reader exactly as written.
  auto path = [](const std::string& raw) {
    return R"({"relative_path":")" + raw + R"(","kind":"file","size":0,"sha256":null})";
  };
  // Raw bytes below 0x20 are refused inside strings while raw DEL is allowed, as JSON forbids only
  // those control characters unescaped. Escaped NUL is accepted, and only space, tab, CR and LF
  // may follow the value, so a trailing form feed or NUL fails.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + path("a"), false},
      {"ill-formed UTF-8", path("\xC3"), false},
      {"overlong UTF-8", path("\xC0\xAF"), false},
      {"encoded surrogate", path("\xED\xA0\x80"), false},
      {"beyond U+10FFFF", path("\xF4\x90\x80\x80"), false},
      {"four-byte character", path("\xF0\x9F\x98\x80"), true},
      {"lone leading surrogate", path("\\ud83d"), false},
      {"leading surrogate then letter", path("\\ud83dx"), false},
      {"lone trailing surrogate", path("\\ude00"), false},
      {"surrogate pair", path("\\ud83d\\ude00"), true},
      {"raw tab", path("a\tb"), false},
      {"raw NUL", path(std::string("a\0b", 3)), false},
      {"escaped NUL", path("a\\u0000b"), true},
      {"raw DEL", path("a\x7f" "b"), true},
      {"bad escape", path("\\x41"), false},
      {"form feed after", path("a") + "\f", false},
      {"NUL after", path("a") + std::string(1, '\0'), false},
      {"trailing comma", R"({"relative_path":"a","kind":"file","size":0,})", false},
      {"single quotes", R"({'relative_path':"a","kind":"file","size":0})", false},
      {"empty input", "", false},
      {"only white space", "  ", false},
  };
  for (const auto& c : cases) {
    auto r = protocol::deserialize_entry(c.text);
    // On failure the reader's error text is appended to the message, so a wrong rejection shows
    // its reason.
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : " -> " + r.error());
  }
  // A valid surrogate pair is joined into one four-byte character, and an escaped NUL becomes a
  // real zero byte, giving a three-byte path.
  EXPECT_EQ(protocol::deserialize_entry(path("\\ud83d\\ude00"))->relative_path, "\U0001F600");
  EXPECT_EQ(protocol::deserialize_entry(path("a\\u0000b"))->relative_path, std::string("a\0b", 3));
  EXPECT_EQ(protocol::deserialize_entry(path("\\/\\b\\f\\n\\r\\t\\\"\\\\\\u00e9"))->relative_path,
            "/\b\f\n\r\t\"\\\u00e9");
}

// "-0" is read as the integer zero rather than refused as negative, and the entry needs no sha256
// key to be accepted.
TEST(TextReader, NegativeZeroIsTheIntegerZero) {
  auto r = protocol::deserialize_entry(R"({"relative_path":"a","kind":"file","size":-0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 0u);
}

// A differential check: for each text, json_text_accepts must agree with nlohmann::json::accept,
// with the divergences tested separately below.
TEST(TextReader, AcceptsExactlyWhatAStrictParserAccepts) {
  // Everything but a leading byte-order mark (which nlohmann skips) is judged
  // alike by both.
  const std::string texts[] = {
      "0", "-0", "-", "01", "1.", ".5", "1e", "1e+", "1E-2", "-1.5e+300", "true", "tru", "nul", "null ",
      "[]", "[,]", "[1,]", "[1 2]", "{}", "{,}", R"({"a":1,})", R"({"a" 1})", R"({1:2})", R"({"a":1}})", "[[[]]]",
      "[[[]]", R"("\u12")", R"("\uD800\uDC00")", R"("\uDC00")", R"("a\u0000")", "\"\x01\"", "\"\xC3\xA9\"",
      "\"\xE0\x80\x80\"", "\"\xF8\x88\x80\x80\x80\"", "\"a", "1 2", " \t\r\n[1] \t\r\n", "\f1", "[1]\v",
      R"({"a":[{"b":{"c":[null,true,false,-0.0e-0]}}]})", "\"\\/\"", "\"\\'\"", "+1", "Infinity", "NaN",
  };
  for (const auto& t : texts) {
    EXPECT_EQ(protocol::detail::json_text_accepts(t), nlohmann::json::accept(t)) << t;
  }
  // Here the two readers differ: a leading byte-order mark is refused, while nlohmann skips it.
  EXPECT_FALSE(protocol::detail::json_text_accepts("\xEF\xBB\xBF[]"));
  // A number beyond the range of a double is well-formed JSON; nlohmann
  // refuses it, we let a skipped value hold it (no field takes a fraction).
  EXPECT_TRUE(protocol::detail::json_text_accepts("1e400"));
}

}  // namespace
