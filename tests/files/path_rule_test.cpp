/*
 * Tests the path rule helpers. check_relative_path is run against a table of accepted and refused
 * relative paths, and every refusal must be a Protocol error. Its length limits are checked in
 * UTF-16 units, both per component and for the whole path. The SHA-256 text check and the UUID
 * text forms accepted by is_uuid_text are tested as well.
 */
#include "files/path_rule.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Concatenates n copies of unit, giving exact lengths for the limit checks.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

struct PathCase {
  std::string path;
  bool accepted;
};

TEST(CheckRelativePath, AcceptsAndRefusesByTheRule) {
  // Device names are refused in any component and in any letter case, including when an extension
  // follows ("Con.txt", "aux.tar.gz"). Names that only begin with a device name, such as "CONX",
  // "con1" or "con x", pass. So do "COM0" and "LPT0.txt".
  const PathCase cases[] = {
      {"a", true},
      {"a/b/c.txt", true},
      {"COM0", true},
      {"LPT0.txt", true},
      {"CONX", true},
      {".hidden", true},
      {"con1", true},
      {"CON ", false},  // ends in a space
      {"con x", true},  // a space after the device name is not the name
      {"caf\xC3\xA9/\xF0\x9F\x98\x80.txt", true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/../b", false},
      {"a/./b", false},
      {"con", false},
      {"Con.txt", false},
      {"aux.tar.gz", false},
      {"dir/NUL", false},
      {"LPT\xC2\xB2", false},
      {"com\xC2\xB9.log", false},
      {"CONIN$", false},
      {"conout$.x", false},
      {"con\xC4\xB1n$", false},  // dotless i upper-cases to I
      {"name.", false},
      {"name ", false},
      {"a\\b", false},
      {"a:b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"a\"b", false},
      {std::string("a\x01", 2), false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"\xC3(", false},          // malformed UTF-8
      {"\xED\xA0\x80", false},   // an encoded surrogate
  };
  for (const auto& c : cases) {
    // The path is streamed on failure so the failing row is identifiable.
    EXPECT_EQ(files::check_relative_path(c.path).has_value(), c.accepted) << c.path;
    if (!c.accepted) {
      // Every refused path is reported as Protocol, whichever rule refused it.
      EXPECT_EQ(files::check_relative_path(c.path).error(), UserErrorKind::Protocol);
    }
  }
}

TEST(CheckRelativePath, CountsLengthsInUtf16Units) {
  // A component of 255 units passes, 256 fails; a character outside the BMP
  // counts twice.
  EXPECT_TRUE(files::check_relative_path(repeat("x", 255)));
  EXPECT_FALSE(files::check_relative_path(repeat("x", 256)));
  // Each four-byte sequence counts as 2 units, so 127 of them make 254 units, and "x" brings the
  // component to 255.
  EXPECT_TRUE(files::check_relative_path(repeat("\xF0\x9F\x98\x80", 127) + "x"));
  // 128 × 2 = 256 units, one over the component limit, though only 128 characters.
  EXPECT_FALSE(files::check_relative_path(repeat("\xF0\x9F\x98\x80", 128)));
  EXPECT_TRUE(files::check_relative_path(repeat("\xC3\xA9", 255)));  // 510 bytes, 255 units

  // Whole path: exactly 30,000 units passes, 30,001 fails ("/" counts).
  std::string path = repeat(repeat("a", 99) + "/", 300);  // 30,000 units, ends in "/"
  // 300 groups of 99 letters and a separator come to 300 × 100 = 30,000 units. Replacing the
  // trailing "/" with "b" keeps that count and makes the path legal.
  path.back() = 'b';
  ASSERT_EQ(files::utf16_units(path), 30'000);
  EXPECT_TRUE(files::check_relative_path(path));
  // One more unit gives 30,001, over the whole-path limit.
  EXPECT_FALSE(files::check_relative_path(path + "c"));
}

TEST(Sha256Hex, OnlyLowerCaseSixtyFourDigits) {
  const std::string lower = repeat("0123456789abcdef", 4);
  EXPECT_TRUE(files::is_sha256_hex(lower));
  EXPECT_FALSE(files::is_sha256_hex(repeat("0123456789ABCDEF", 4)));
  EXPECT_FALSE(files::is_sha256_hex(lower.substr(1)));
  EXPECT_FALSE(files::is_sha256_hex(lower + "0"));
  // Still 64 characters long, but "g" is not a hex digit.
  EXPECT_FALSE(files::is_sha256_hex(lower.substr(1) + "g"));
}

TEST(UuidText, FourStandardForms) {
  EXPECT_TRUE(files::is_uuid_text("67e55044-10b1-426f-9247-bb680e5fe0c8"));
  EXPECT_TRUE(files::is_uuid_text("67E55044-10B1-426F-9247-BB680E5FE0C8"));
  EXPECT_TRUE(files::is_uuid_text("67e5504410b1426f9247bb680e5fe0c8"));
  EXPECT_TRUE(files::is_uuid_text("{67e55044-10b1-426f-9247-bb680e5fe0c8}"));
  EXPECT_TRUE(files::is_uuid_text("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"));
  EXPECT_FALSE(files::is_uuid_text(""));
  // One digit short in the last group.
  EXPECT_FALSE(files::is_uuid_text("67e55044-10b1-426f-9247-bb680e5fe0c"));
  // An "x" where a hyphen belongs.
  EXPECT_FALSE(files::is_uuid_text("67e55044x10b1-426f-9247-bb680e5fe0c8"));
  // An opening brace closed by a parenthesis.
  EXPECT_FALSE(files::is_uuid_text("{67e55044-10b1-426f-9247-bb680e5fe0c8)"));
  // The right length and layout, but containing a non-hex "g".
  EXPECT_FALSE(files::is_uuid_text("67e55044-10b1-426f-9247-bb680e5fe0g8"));
}

}  // namespace
