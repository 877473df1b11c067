/*
 * Checks the clipboard file-list helpers: parse_file_list reading plain URI lists and the
 * copied-files form that starts with copy or cut, its refusals, and its limits on path count and
 * UTF-16 length. It also checks that the encoders read back through the parser, the hash over
 * UTF-16 units, and text decoding with its byte limit and Latin-1 handling.
 */
#include "clipboard/file_list.hpp"

#include <gtest/gtest.h>

#include "protocol/rules.hpp"

namespace {

using clipboard::parse_file_list;
using Paths = std::vector<std::string>;

TEST(FileList, ReadsUriListsAndCopiedFiles) {
  struct Case {
    std::string bytes;
    bool copied_files;
    Paths paths;
  };
  // Lines may end in CRLF or LF; comments and blank lines are skipped, localhost counts as this
  // machine, escapes are decoded, the scheme matches in any case, and a trailing slash is dropped
  // except on the root.
  const std::vector<Case> cases = {
      {"file:///a/b\r\nfile:///c\r\n", false, {"/a/b", "/c"}},
      {"# comment\nfile://localhost/x%20y\n\nfile:///d/\n", false, {"/x y", "/d"}},
      {"FILE:///caf%C3%A9", false, {"/caf\xc3\xa9"}},
      {"copy\nfile:///a\nfile:///b", true, {"/a", "/b"}},
      {"cut\r\nfile:///a\r\n", true, {"/a"}},
      {"file:///", false, {"/"}},
  };
  for (const auto& c : cases) {
    auto r = parse_file_list(c.bytes, c.copied_files);
    ASSERT_TRUE(r) << c.bytes;
    EXPECT_EQ(*r, c.paths) << c.bytes;
  }
}

TEST(FileList, RefusesWhatIsNotALocalFileList) {
  // Each case is refused with the Protocol kind: empty or comment-only lists, other hosts and
  // schemes, the single-slash form, relative paths, a NUL or bad escape, bad UTF-8, and
  // copied-files data without a copy or cut line or without paths.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"# only a comment\n", false},
      {"file://otherhost/a", false},
      {"http://host/a", false},
      {"file:/a", false},
      {"a/b", false},
      {"file:///a%00b", false},
      {"file:///a%zz", false},
      {"file:///a%4", false},
      {"file:///a%ff", false},          // ill-formed UTF-8
      {"file:///a\xc3", false},
      {"file:///a", true},              // copied files need "copy" or "cut" first
      {"move\nfile:///a", true},
      {"copy\n", true},
  };
  for (const auto& [bytes, copied] : cases) {
    auto r = parse_file_list(bytes, copied);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error(), UserErrorKind::Protocol) << bytes;
  }
}

TEST(FileList, LimitsCountNamesInUtf16Units) {
  // Builds count lines, each naming a path of name_len units: the slash plus name_len - 1 letters,
  // so list(1, 30'000) names a 30,000-unit path.
  auto list = [](std::size_t count, std::size_t name_len) {
    std::string out;
    const std::string name(name_len, 'n');
    for (std::size_t i = 0; i < count; ++i) out += "file:///" + name.substr(0, name_len - 1) + "\r\n";
    return out;
  };
  // 100,000 two-unit paths pass; one more path is over the count limit.
  auto r = parse_file_list(list(100'000, 2), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 100'000u);
  EXPECT_FALSE(parse_file_list(list(100'001, 2), false));
  // A path of 30,000 units passes; one of 30,001 does not.
  EXPECT_TRUE(parse_file_list(list(1, 30'000), false));
  EXPECT_FALSE(parse_file_list(list(1, 30'001), false));
  // A letter outside the BMP is two units: 15,000 of them make 30,000.
  std::string wide;
  for (int i = 0; i < 14'999; ++i) wide += "%F0%9F%98%80";
  // The slash plus 14,999 two-unit letters is 29,999 units; one more letter makes 30,001 and is
  // refused.
  EXPECT_TRUE(parse_file_list("file:///" + wide, false));
  EXPECT_FALSE(parse_file_list("file:///" + wide + "%F0%9F%98%80", false));
  // 8,388,608 units in all: 280 names of 29,959 units are 8,388,520; one more
  // name of 88 passes and of 89 does not.
  std::string total = list(280, 29'959);
  EXPECT_TRUE(parse_file_list(total + list(1, 88), false));
  EXPECT_FALSE(parse_file_list(total + list(1, 89), false));
  // The input stays under the byte limit, so the failures above come from the unit count, not from
  // the size of the input.
  EXPECT_LT(total.size() + 100, clipboard::MAX_FILE_LIST_BYTES);
}

TEST(FileList, WritesListsThatReadBack) {
  // Spaces, non-ASCII letters and the %, # and ? characters must all be escaped to survive the
  // round trip.
  const Paths paths = {"/home/u/a b", "/home/u/caf\xc3\xa9", "/x/100%#?"};
  const auto uri = clipboard::encode_uri_list(paths);
  EXPECT_EQ(uri.substr(0, uri.find("\r\n")), "file:///home/u/a%20b");
  EXPECT_EQ(*parse_file_list(uri, false), paths);
  const auto copied = clipboard::encode_copied_files(paths);
  EXPECT_EQ(copied.substr(0, 5), "copy\n");
  EXPECT_EQ(*parse_file_list(copied, true), paths);
}

TEST(FileList, HashesUtf16UnitsWithATerminatorEach) {
  // "a" then "b\u00e9": 61 00 00 00 62 00 e9 00 00 00.
  const std::string expected = protocol::sha256_hex(std::string("a\0\0\0b\0\xe9\0\0\0", 10));
  EXPECT_EQ(clipboard::hash_clipboard_items({"a", "b\xc3\xa9"}), expected);
  // Swapping the items changes the hash, so their order is part of it.
  EXPECT_NE(clipboard::hash_clipboard_items({"b\xc3\xa9", "a"}), expected);
  // Outside the BMP: a surrogate pair.
  EXPECT_EQ(clipboard::hash_clipboard_items({"\xf0\x9f\x98\x80"}),
            protocol::sha256_hex(std::string("\x3d\xd8\x00\xde\0\0", 6)));
}

TEST(ClipboardText, DecodesUtf8AndLatin1WithinTheLimit) {
  using clipboard::decode_clipboard_text;
  // The second argument marks the bytes as Latin-1, which come out as UTF-8; a NUL ends the text
  // early; the 10-byte limit is inclusive.
  EXPECT_EQ(decode_clipboard_text("caf\xe9", true, 10), "caf\xc3\xa9");
  EXPECT_EQ(decode_clipboard_text(std::string("ab\0cd", 5), false, 10), "ab");
  EXPECT_EQ(decode_clipboard_text("", false, 10), "");
  EXPECT_FALSE(decode_clipboard_text("\xc3", false, 10));
  EXPECT_FALSE(decode_clipboard_text("\xed\xa0\x80", false, 10));  // a lone surrogate
  EXPECT_EQ(decode_clipboard_text("0123456789", false, 10), "0123456789");
  EXPECT_FALSE(decode_clipboard_text("0123456789a", false, 10));
  EXPECT_FALSE(decode_clipboard_text("\xe9\xe9\xe9\xe9\xe9\xe9", true, 10));  // 12 bytes as UTF-8
  // is_latin1 tells whether UTF-8 text fits in Latin-1, and to_latin1 converts such text.
  EXPECT_TRUE(clipboard::is_latin1("caf\xc3\xa9"));
  EXPECT_FALSE(clipboard::is_latin1("\xe2\x82\xac"));
  EXPECT_EQ(clipboard::to_latin1("caf\xc3\xa9"), "caf\xe9");
}

}  // namespace
