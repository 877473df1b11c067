// The program built for another maker's host (this test's own definition of
// updates::maker_host, WF_MAKER_HOST="other.example"): the real page in the
// real window shell shows that host and the program's version, and its
// website button opens that host's product page; the program's failure text
// names the host too and the page shows it in the user's language.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "../platform/xvfb.hpp"
#include "localization/localization.hpp"
#include "protocol/ui_state.hpp"
#include "runtime/version.hpp"
#include "shell/commands.hpp"
#include "shell/page_assets.hpp"
#include "shell/web_shell.hpp"
#include "updates/updates.hpp"
#include "page_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shell_test;

std::string table_text(std::string_view code, const std::string& key) {
  for (const auto& bundle : localization::embedded_locale_bundles())
    if (bundle.code == code) return nlohmann::json::parse(bundle.json).at(key).get<std::string>();
  return {};
}

TEST(OtherHost, ThePageShowsAndOpensTheHostTheProgramWasBuiltFor) {
  ASSERT_EQ(updates::maker_host(), "other.example") << "this test defines the build's host itself";
  EXPECT_EQ(updates::product_page_url(), "https://other.example/wickerfrond/");

  test::Xvfb x;
  ::unsetenv("WAYLAND_DISPLAY");
  char tmp[] = "/tmp/wf-other-host-XXXXXX";
  ASSERT_NE(::mkdtemp(tmp), nullptr);
  const fs::path home = tmp;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  fs::create_directories(home / "cache");
  int argc = 0;
  ASSERT_TRUE(gtk_init_check(&argc, nullptr));

  // The real page, with the probe added after its own script.
  auto index = shell::find_page_asset("index.html");
  ASSERT_TRUE(index) << "the page is embedded";
  std::string html(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
  const auto body_end = html.rfind("</body>");
  ASSERT_NE(body_end, std::string::npos);
  html.insert(body_end, "<script src=\"/other_host_probe.js\"></script>");
  const std::string probe = source_file("tests/shell/other_host_probe.js");
  shell::PageSource pages = [&](std::string_view path) -> std::optional<shell::PageAsset> {
    if (path == "index.html") return shell::PageAsset{"text/html; charset=utf-8", bytes_of(html)};
    if (path == "other_host_probe.js") return shell::PageAsset{"text/javascript; charset=utf-8", bytes_of(probe)};
    return shell::find_page_asset(path);
  };

  // The program's state: ready, in German.
  protocol::UiState state;
  state.revision = 1;
  state.phase = "ready";
  state.local_name = "Werkstatt";
  state.language = "de-DE";

  nlohmann::json report;
  std::vector<std::string> opened;
  std::unique_ptr<shell::WebShell> web;
  shell::WebShell::Hooks hooks;
  hooks.invoke = [&](std::string_view window, std::string_view name, const nlohmann::json& args,
                     shell::Responder respond) {
    if (take_report(name, args, respond, report)) return;
    if (name == "sorn_snapshot") {
      std::string json;
      protocol::serialize_ui_state(state, json);
      respond(std::move(json));
      return;
    }
    // Everything else goes through the program's own commands; no browser
    // opens here, so the website command fails with its text.
    shell::CommandContext context;
    context.windows = web.get();
    context.window_label = window;
    context.on_main = shell::on_main_thread;
    context.open_url = [&](const std::string& url) {
      opened.push_back(url);
      return false;
    };
    if (!shell::invoke_handler(context, name, args, respond)) respond(std::unexpected(shell::unknown_command_text(name)));
  };
  web = std::make_unique<shell::WebShell>(pages, hooks);
  web->create_main_window();
  ASSERT_TRUE(run_until_quit()) << "the page did not report";

  EXPECT_EQ(report["bridge_host"], "other.example") << report.dump();
  EXPECT_EQ(report["bridge_version"], std::string(runtime::APP_VERSION));
  EXPECT_EQ(report["shown_page"], "other.example/wickerfrond/");
  EXPECT_EQ(report["shown_version"], std::string(runtime::APP_VERSION));
  EXPECT_EQ(report["german"], true);
  EXPECT_EQ(opened, std::vector<std::string>{"https://other.example/wickerfrond/"});
  auto german = table_text("de-DE", "websiteFailed");
  ASSERT_NE(german.find("{host}"), std::string::npos);
  german.replace(german.find("{host}"), 6, "other.example");
  EXPECT_EQ(report["warning"], german);
  EXPECT_EQ(shell::website_error_text(),
            "Wickerfrond could not open the website. Visit other.example/wickerfrond/ in your browser.");

  web.reset();
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
