/*
 * Checks the lookup of the page's embedded files: the three known paths each come back with their
 * bytes and a MIME type with a UTF-8 charset, and every other path gives nothing. The HTML is
 * searched for the root element, both asset links and the absence of inline script or style. The
 * script bundle is expected to hold locale text.
 */
#include "shell/page_assets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Views the asset's bytes as text by copying them into a string of the same length, so embedded
// zero bytes are kept.
std::string text_of(const shell::PageAsset& asset) {
  return {reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size()};
}

TEST(PageAssets, ServesTheThreeFilesWithTheirTypes) {
  auto index = shell::find_page_asset("index.html");
  auto script = shell::find_page_asset("assets/index.js");
  auto style = shell::find_page_asset("assets/index.css");
  ASSERT_TRUE(index && script && style);
  EXPECT_EQ(index->mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(script->mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(style->mime_type, "text/css; charset=utf-8");

  std::string html = text_of(*index);
  EXPECT_NE(html.find("<html lang=\"en-US\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Wickerfrond</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(html.find("src=\"/assets/index.js\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/assets/index.css\""), std::string::npos);
  // Nothing inline: the program's Content-Security-Policy allows only its own files.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  // Searched without the closing bracket so that a style tag with attributes is found as well.
  EXPECT_EQ(html.find("<style"), std::string::npos);

  // The bundle carries the locale tables.
  EXPECT_NE(text_of(*script).find("Nearby · ready to pair"), std::string::npos);
  EXPECT_GT(style->bytes.size(), 0u);
}

TEST(PageAssets, AnswersNothingForAnyOtherPath) {
  // Lookups must match the path exactly: a leading slash, a different case, a missing letter, a
  // directory, a source map, "..", "./" and an unknown file all give nothing.
  for (std::string_view path : {"", "/", "/index.html", "index.htm", "INDEX.HTML", "assets/", "assets/index.js.map",
                                "assets/../index.html", "./index.html", "favicon.ico"}) {
    EXPECT_FALSE(shell::find_page_asset(path)) << path;
  }
  // The view is eleven characters long and includes a trailing zero byte, so a lookup that stopped
  // at the first zero byte would wrongly match index.html; the whole length has to be compared.
  EXPECT_FALSE(shell::find_page_asset(std::string_view("index.html\0", 11)));
}

}  // namespace
