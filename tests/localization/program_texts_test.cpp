// Every text the program sends the page in English (command failures,
// notices, file status, update results) must be one the page can show in the
// user's language: equal to an English table value, or of one of the shapes
// the page recognises and fills into a table text. A text that drifts from
// the tables by a single character would be shown untranslated.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application/application.hpp"
#include "application/rules.hpp"
#include "localization/localization.hpp"
#include "runtime/error.hpp"
#include "shell/commands.hpp"
#include "updates/updates.hpp"

namespace {

std::map<std::string, std::string> english_table() {
  for (const auto& bundle : localization::embedded_locale_bundles()) {
    if (bundle.code != "en-US") continue;
    return nlohmann::json::parse(bundle.json).get<std::map<std::string, std::string>>();
  }
  return {};
}

// The page's rule for a text from the program: the key it shows in its place,
// with the parameters taken from the text; nothing when it is shown as is.
struct Shown {
  std::string key;
  std::map<std::string, std::string> params;
  bool same_text = true;  // the key's English text, filled in, is the text itself
};

// A cursor over a text for the page's patterns.
struct Reader {
  std::string_view rest;
  bool take(std::string_view word) {
    if (!rest.starts_with(word)) return false;
    rest.remove_prefix(word.size());
    return true;
  }
  std::optional<std::string> digits() {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    std::string out(rest.substr(0, n));
    rest.remove_prefix(n);
    return out;
  }
};

// A web host as a text may name one: letters, digits, dots, dashes, a port.
bool is_host(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == ':'))
      return false;
  return true;
}

std::optional<Shown> display_key(const std::map<std::string, std::string>& english, const std::string& text) {
  for (const auto& [key, value] : english)
    if (value == text) return Shown{key, {}};
  // A text that names the maker's host: its English text with {host} filled.
  for (const auto& [key, value] : english) {
    const auto at = value.find("{host}");
    if (at == std::string::npos) continue;
    const std::string_view before(value.data(), at), after(value.data() + at + 6, value.size() - at - 6);
    if (text.size() > before.size() + after.size() && text.starts_with(before) && text.ends_with(after)) {
      const auto host = text.substr(before.size(), text.size() - before.size() - after.size());
      if (is_host(host)) return Shown{key, {{"host", host}}};
    }
  }
  if (text == "Couldn't check for updates.") return Shown{"updateFailed", {}, false};

  // "Receiving from " name "…"
  if (Reader r{text}; r.take("Receiving from ") && r.rest.size() > 3 && r.rest.ends_with("\u2026"))
    return Shown{"receivingFrom", {{"name", std::string(r.rest.substr(0, r.rest.size() - 3))}}};
  // "Receiving " digits " file" or " files" " · " digits "%"
  if (Reader r{text}; r.take("Receiving ")) {
    auto count = r.digits();
    bool many = false;
    if (count && (r.take(" files") ? (many = true) : r.take(" file")) && r.take(" \u00b7 ")) {
      auto percent = r.digits();
      if (percent && r.rest == "%")
        return Shown{many ? "receivingFiles" : "receivingFile", {{"count", *count}, {"percent", *percent}}};
    }
  }
  // "Wickerfrond " digits "." digits "." digits " is available."
  if (Reader r{text}; r.take("Wickerfrond ")) {
    auto a = r.digits();
    std::optional<std::string> b, c;
    if (a && r.take(".") && (b = r.digits()) && r.take(".") && (c = r.digits()) && r.rest == " is available.")
      return Shown{"updateAvailable", {{"version", *a + "." + *b + "." + *c}}};
  }
  return std::nullopt;
}

std::string fill(std::string text, const std::map<std::string, std::string>& params) {
  for (const auto& [name, value] : params) {
    auto placeholder = "{" + name + "}";
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  }
  return text;
}

struct ProgramText {
  const char* source;
  std::string text;
};

// The program's English message texts, each taken from where the program
// makes it.
std::vector<ProgramText> program_texts() {
  namespace n = application::notices;
  std::vector<ProgramText> texts;
  for (int kind = 0; kind <= 9; ++kind)
    texts.push_back({"user_error_message", std::string(user_error_message(static_cast<UserErrorKind>(kind)))});
  for (auto notice : {n::kDiscoveryLimited, n::kClipboardUnreadable, n::kCopiesDropped, n::kClipboardUnavailable,
                      n::kSharingStartFailed, n::kAddressNotSaved, n::kPairingEnded, n::kFellBehind,
                      n::kClipboardBusy, n::kFilesAvailable, n::kFilePasteFailed,
                      n::kPeerRefusedInput})
    texts.push_back({"controller notice", std::string(notice)});
  texts.push_back({"start-up identity failure", std::string(application::KEYRING_LOCKED_TEXT)});
  for (const char* name : {"Ann", "Büro-PC", "{percent} <b>", "\u2026"})
    texts.push_back({"controller file status",
                     std::string(n::kReceivingFromPrefix) + name + std::string(n::kReceivingFromSuffix)});
  // The shell's answers to the uninstall and website commands (the feedback
  // page's failure gives the website text too).
  for (auto text : {shell::kNoInstallFolder, shell::kNoUninstaller, shell::kUnverifiedUninstaller,
                    shell::kUninstallerNotStarted, shell::UPDATE_WORKER_FAILED})
    texts.push_back({"shell command", std::string(text)});
  texts.push_back({"shell command", shell::website_error_text()});
  // The update check's answers, and its two outcomes for real documents.
  for (auto text :
       {updates::kNetworkFailed, updates::kTooLarge, updates::kNotValid, updates::kNotPublished, updates::kUpToDate})
    texts.push_back({"update check", std::string(text)});
  for (const char* version : {"0.3.3", "10.0.0012", "0.3.2"}) {
    auto body = std::string(R"({"version":")") + version + R"(","published":true,"download_url":")" +
                updates::product_page_url() + R"("})";
    auto check = updates::evaluate_release(body);
    if (check) texts.push_back({"update check", check->message});
    else ADD_FAILURE() << "release " << version << ": " << check.error();
  }
  return texts;
}

// Texts the tables have no key for; the page shows them in English. Every
// text the program shows has a key today: keep it so.
const std::set<std::string> kShownInEnglish = {};

TEST(ProgramTexts, EachIsAnEnglishTableTextOrAShapeThePageFills) {
  auto english = english_table();
  ASSERT_EQ(english.size(), 212u);
  for (const auto& [source, text] : program_texts()) {
    auto shown = display_key(english, text);
    if (!shown) {
      ADD_FAILURE() << source << ": \"" << text << "\" matches no English table text";
      continue;
    }
    // Filled in, the key's English text gives back the program's text.
    if (shown->same_text) {
      EXPECT_EQ(fill(english.at(shown->key), shown->params), text) << source << " via " << shown->key;
    }
  }
}

TEST(ProgramTexts, TheWebsiteTextNamesTheBuildsHost) {
  auto english = english_table();
  auto shown = display_key(english, shell::website_error_text());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->key, "websiteFailed");
  EXPECT_EQ(shown->params, (std::map<std::string, std::string>{{"host", std::string(updates::maker_host())}}));
}

TEST(ProgramTexts, TheTextsWithoutAKeyStayUnmatched) {
  auto english = english_table();
  for (const auto& text : kShownInEnglish)
    EXPECT_FALSE(display_key(english, text)) << "\"" << text << "\" now has a key: move it to the checked list";
}

}  // namespace
