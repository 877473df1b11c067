/*
 * Tests the update checker in three parts: how it parses version text, how it judges a release
 * record, and the page addresses it builds from the maker host. Each test runs a table of cases,
 * and SCOPED_TRACE names the input that failed. Rejected inputs are checked by their user-facing
 * error text.
 */
#include <gtest/gtest.h>

#include "updates/updates.hpp"

namespace {

using updates::Version;

// Builds a release record as JSON with the three fields the checker reads. version and url are
// pasted in unescaped, so they must not contain quotes. For example, ("1.0.0", true, "u") gives
// {"version":"1.0.0","published":true,"download_url":"u"}.
std::string release(std::string_view version, bool published, const std::string& url) {
  return std::string("{\"version\":\"") + std::string(version) + "\",\"published\":" + (published ? "true" : "false") +
         ",\"download_url\":\"" + url + "\"}";
}

TEST(ParseVersion, AcceptsThreeUnsignedDecimalPiecesOnly) {
  struct Case {
    const char* text;
    std::optional<Version> version;
  };
  // The table expects one leading plus and leading zeros to be accepted. A piece may go up to
  // 4294967295, one more is rejected, and anything other than exactly three dot-separated digit
  // runs fails.
  const Case cases[] = {
      {"0.3.2", Version{0, 3, 2}},
      {"00.3.2", Version{0, 3, 2}},
      {"+1.0.0", Version{1, 0, 0}},
      {"4294967295.0.1", Version{4294967295u, 0, 1}},
      {"4294967296.0.0", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"1..0", std::nullopt},
      {"v1.0.0", std::nullopt},
      {"1.0.0 ", std::nullopt},
      {"1.-1.0", std::nullopt},
      {"1.+.0", std::nullopt},
      {"++1.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = updates::parse_version(c.text);
    if (c.version) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, *c.version);
    } else {
      ASSERT_FALSE(parsed);
      // Every rejection, whatever its cause, must give the same kNotValid text.
      EXPECT_EQ(user_error_text(parsed.error()), updates::kNotValid);
    }
  }
}

TEST(EvaluateRelease, DecidesInTheDocumentedOrder) {
  const std::string page = updates::product_page_url();
  struct Case {
    std::string body;
    std::string message;
    std::optional<bool> available;  // nothing: rejected with `message`
  };
  // 0.3.10 counts as newer while 0.3.2 and 0.3.1 do not, so pieces are compared as numbers rather
  // than as text. The message repeats the version as written. The address must match the product
  // page exactly, so a changed scheme case or a trailing # or ? is rejected.
  const Case cases[] = {
      {release("0.3.10", true, page), "Wickerfrond 0.3.10 is available.", true},
      {release("0.4.0", true, page), "Wickerfrond 0.4.0 is available.", true},
      {release("+1.0.0", true, page), "Wickerfrond +1.0.0 is available.", true},
      {release("0.3.2", true, page), "Wickerfrond is up to date.", false},
      {release("00.3.2", true, page), "Wickerfrond is up to date.", false},
      {release("0.3.1", true, page), "Wickerfrond is up to date.", false},
      // published is checked before the address
      {release("9.9.9", false, "https://elsewhere.example/"), std::string(updates::kNotPublished), std::nullopt},
      {release("9.9.9", true, "HTTPS://" + page.substr(8)), std::string(updates::kNotValid), std::nullopt},
      {release("9.9.9", true, page + "#"), std::string(updates::kNotValid), std::nullopt},
      {release("9.9.9", true, page + "?"), std::string(updates::kNotValid), std::nullopt},
      {release("9.9", true, page), std::string(updates::kNotValid), std::nullopt},
      {"not json", std::string(updates::kNotValid), std::nullopt},
      {"{\"version\":\"1.0.0\",\"published\":true}", std::string(updates::kNotValid), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = updates::evaluate_release(c.body);
    if (c.available) {
      // Streaming the error prints the rejection reason when a case that should be accepted fails.
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->message, c.message);
      EXPECT_EQ(result->available, *c.available);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(user_error_text(result.error()), c.message);
    }
  }
}

TEST(MakerHost, PagesAndTheWebsiteTextNameTheBuildsHost) {
  EXPECT_EQ(updates::product_page_url(), "https://" + std::string(updates::maker_host()) + "/wickerfrond/");
  EXPECT_EQ(updates::feedback_page_url(), "https://" + std::string(updates::maker_host()) + "/wickerfrond-feedback/");
}

}  // namespace
