// The real page bridge: a small page served over sorn:// in a WebKitGTK view
// on an Xvfb display of the test's own, invoking every command against a
// running controller (with doubles for the desktop services and discovery).
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "../platform/xvfb.hpp"
#include "application/application.hpp"
#include "application/services.hpp"
#include "clipboard/fake_clipboard.hpp"
#include "crossing_fx/fake_crossing_fx.hpp"
#include "input/fake_input.hpp"
#include "runtime/random.hpp"
#include "shell/commands.hpp"
#include "shell/web_shell.hpp"
#include "page_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shell_test;

const std::string kIndex =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bridge</title></head><body>"
    "<script>window.inlineScriptRan = true;</script>"
    "<script src=\"bridge_page.js\"></script></body></html>";

// Starts a private X display and temporary home, a controller with desktop doubles, and a WebShell
// whose invoke hook routes page commands to shell::invoke_handler. It runs GTK until the page
// reports, checks every entry of that report and the notice window's size, then shuts the
// controller and io threads down.
TEST(PageBridge, EveryCommandAnswersThePageOverTheRealBridge) {
  // Clearing WAYLAND_DISPLAY next makes GTK use this X display instead of a Wayland session the
  // test may have inherited.
  test::Xvfb x;
  ::unsetenv("WAYLAND_DISPLAY");
  // mkdtemp rewrites the XXXXXX in this writable array. The XDG state and config variables then
  // point under it, so the program's files stay inside the temporary folder removed at the end.
  char tmp[] = "/tmp/wf-bridge-XXXXXX";
  ASSERT_NE(::mkdtemp(tmp), nullptr);
  const fs::path home = tmp;
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  // gtk_init_check, unlike gtk_init, returns false when no display can be opened, so the assertion
  // fails the test instead of aborting.
  int argc = 0;
  ASSERT_TRUE(gtk_init_check(&argc, nullptr));

  const std::string script = source_file("tests/shell/bridge_page.js");
  // Only the two known paths return an asset; any other path gets nullopt, which the page observes
  // as the failed load reported under missing_asset_status.
  shell::PageSource pages = [&](std::string_view path) -> std::optional<shell::PageAsset> {
    if (path == "index.html") return shell::PageAsset{"text/html; charset=utf-8", bytes_of(kIndex)};
    if (path == "bridge_page.js") return shell::PageAsset{"text/javascript; charset=utf-8", bytes_of(script)};
    return std::nullopt;
  };

  // The controller, with doubles for the desktop and no discovery.
  boost::asio::io_context io;
  // Keeps io.run() from returning while the queue is briefly empty, so both io threads stay up
  // until the guard is reset at the end.
  auto work = boost::asio::make_work_guard(io);
  runtime::BlockingPool pool(2);
  // Starts from the default services and then replaces each desktop-facing one, so nothing here
  // reaches the real clipboard, input or screen effects.
  auto services = std::make_shared<application::Services>(
      application::default_services(io.get_executor(), runtime::real_clock(), runtime::os_random(), pool));
  auto clipboard = std::make_shared<clipboard::FakeClipboard>(io.get_executor());
  services->start_clipboard_worker = [clipboard](runtime::Sender<clipboard::ClipboardEvent> events)
      -> Result<clipboard::ClipboardWorker> { return clipboard->start(std::move(events)); };
  services->create_input_controller = [](protocol::CrossingFeel feel,
                                         runtime::Sender<input::controller::OutboundInput> queue,
                                         crossing_fx::CrossingFx fx) -> input::controller::SharedInputController {
    return std::make_shared<input::FakeInputController>(feel, std::move(queue), std::move(fx));
  };
  services->make_injector = [] { return std::make_unique<input::FakeInputInjector>(); };
  services->start_crossing_fx = [] { return std::make_shared<crossing_fx::FakeCrossingFx>(); };
  services->lan_addresses = [] { return Result<std::vector<discovery::LanAddress>>(std::vector<discovery::LanAddress>{}); };
  // Discovery does nothing but wait for cancellation, so it finishes when the application's stop
  // token is cancelled.
  services->run_discovery = [](application::DiscoveryStart start) -> runtime::Task<void> {
    co_await start.token.cancelled();
  };
  // Port 0 on loopback lets the system pick any free port, so parallel runs do not collide.
  services->listen_on = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  const application::Handle handle = application::start_application(home / "data", services);
  std::vector<std::thread> threads;
  // Controller work and spawned command tasks run on these two threads, while GTK runs on the
  // test's own thread.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  nlohmann::json report;
  std::unique_ptr<shell::WebShell> web;
  shell::WebShell::Hooks hooks;
  // test_drop never calls respond, so the page sees a transport failure, checked as dropped.
  // Because web is captured by reference, context.windows reads the shell created after these
  // hooks.
  hooks.invoke = [&](std::string_view window, std::string_view name, const nlohmann::json& args,
                     shell::Responder respond) {
    if (name == "test_drop") return;  // the request is dropped unanswered
    if (take_report(name, args, respond, report)) return;
    shell::CommandContext context;
    context.handle = &handle;
    context.windows = web.get();
    context.window_label = window;
    // Command tasks run on the io threads, not on the GTK thread that called the hook.
    context.spawn = [&io](runtime::Task<void> task) { runtime::spawn(io.get_executor(), std::move(task)); };
    context.on_main = shell::on_main_thread;
    context.pool = &pool;
    // A fixed update answer, so the report's updates entry is known in advance.
    context.fetch_release = [] { return protocol::UpdateCheck{"Wickerfrond 0.4.0 is available.", true}; };
    // Opening any URL fails, so the website command must answer shell::website_error_text().
    context.open_url = [](const std::string&) { return false; };
    context.open_uninstaller = [] { return VoidResult(); };
    // Names no handler claims are answered with unknown_command_text, which is why SORN_SNAPSHOT
    // comes back as not found.
    if (!shell::invoke_handler(context, name, args, respond)) respond(std::unexpected(shell::unknown_command_text(name)));
  };
  web = std::make_unique<shell::WebShell>(pages, hooks);

  // The pump, as the program runs it.
  runtime::spawn(io.get_executor(), shell::pump_ui_state(handle.ui_state, handle.stop_token, runtime::os_random(),
                                                         [&](protocol::UiState state) {
                                                           // The pump calls this on an io thread.
                                                           // g_idle_add_full moves the state onto the GTK main
                                                           // loop, where apply_ui_state runs.
                                                           g_idle_add_full(
                                                               G_PRIORITY_DEFAULT,
                                                               [](gpointer data) -> gboolean {
                                                                 // The callback returns G_SOURCE_REMOVE, so it runs
                                                                 // once. The destroy function then deletes the
                                                                 // heap-allocated pair, which also happens if the
                                                                 // source is removed before it runs.
                                                                 auto* pair = static_cast<std::pair<shell::WebShell*, protocol::UiState>*>(data);
                                                                 shell::apply_ui_state(*pair->first, {}, pair->second);
                                                                 return G_SOURCE_REMOVE;
                                                               },
                                                               new std::pair<shell::WebShell*, protocol::UiState>(web.get(), std::move(state)),
                                                               [](gpointer data) {
                                                                 delete static_cast<std::pair<shell::WebShell*, protocol::UiState>*>(data);
                                                               });
                                                         }));
  // Loads index.html. run_until_quit keeps GTK running until the page's report ends the loop, and
  // returns false if it never does.
  web->create_main_window();
  ASSERT_TRUE(run_until_quit()) << "the page did not report";

  EXPECT_EQ(report["native"], true);
  EXPECT_EQ(report["inline_script_ran"], false) << "the content security policy blocks inline scripts";
  EXPECT_EQ(report["missing_asset_status"], "error");
  EXPECT_TRUE(report["snapshot"]["ok"].is_object()) << report.dump();
  EXPECT_EQ(report["snapshot"]["ok"]["platform"], "linux");
  EXPECT_EQ(report["sync_on"], nlohmann::json({{"ok", nullptr}})) << report.dump();
  EXPECT_EQ(report["state_event"]["enabled"], true) << "sorn-state reaches the page";
  EXPECT_EQ(report["bad_action"]["type"], "string");
  // The expected text is produced by the same reader the command uses, so the check does not
  // depend on that reader's wording.
  const auto reader = protocol::deserialize_action(nlohmann::json{{"type", "teleport"}});
  EXPECT_EQ(report["bad_action"]["err"], "invalid args `action` for command `sorn_action`: " + reader.error());
  EXPECT_EQ(report["missing_action"]["err"],
            "invalid args `action` for command `sorn_action`: command sorn_action missing required key action");
  EXPECT_EQ(report["unknown"]["err"], "command SORN_SNAPSHOT not found");
  EXPECT_EQ(report["unknown"]["type"], "string");
  EXPECT_EQ(report["updates"]["ok"], nlohmann::json({{"message", "Wickerfrond 0.4.0 is available."}, {"available", true}}));
  EXPECT_EQ(report["website"]["err"], shell::website_error_text());
  EXPECT_EQ(report["cancel_preview"], nlohmann::json({{"ok", nullptr}}));
  // A dropped request must surface to the page as an error object from the transport, not as a
  // string answer from the program.
  EXPECT_EQ(report["dropped"]["type"], "object") << "a transport failure is not a program text: " << report.dump();
  // A repeated key is refused with a duplicate-field text, both inside a command's arguments and
  // in the message's own cmd and args keys.
  EXPECT_EQ(report["repeated"]["action"],
            nlohmann::json({false, "invalid args `action` for command `sorn_action`: duplicate field `enabled`"}));
  EXPECT_EQ(report["repeated"]["region"],
            nlohmann::json({false, "invalid args `region` for command `crossing_fx_preview`: duplicate field `x`"}));
  EXPECT_EQ(report["repeated"]["cmd"], nlohmann::json({false, "the command could not be read: duplicate field `cmd`"}));
  EXPECT_EQ(report["repeated"]["args"], nlohmann::json({false, "the command could not be read: duplicate field `args`"}));
  // The refused sync must not reach the controller, so the later state still shows what the page
  // expects.
  EXPECT_EQ(report["after_repeated"], true) << "the refused sync never reached the controller";

  // The notice window, shown, measures 330 × 110 on the X server.
  web->create_notice_window();
  // The notice window is found among the toplevels by its role. The list from
  // gtk_window_list_toplevels is freed with g_list_free, while the windows it names are left
  // alone.
  ASSERT_TRUE(web->show(shell::NOTICE_WINDOW));
  GtkWindow* notice = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
    if (role != nullptr && std::string_view(role) == shell::NOTICE_WINDOW) notice = GTK_WINDOW(l->data);
  }
  g_list_free(toplevels);
  ASSERT_NE(notice, nullptr);
  // Pumps GTK for up to 400 × 10 ms, four seconds, until the window is mapped, then about half a
  // second more so a late resize has reached the server.
  for (int i = 0; i < 400 && !gtk_widget_get_mapped(GTK_WIDGET(notice)); ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 50; ++i) {  // let a pending resize reach the server
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(notice)));
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(notice));
  int left = 0, top = 0, width = 0, height = 0;
  // Reads the size the X server holds for the native window, not the size GTK requested.
  gdk_window_get_geometry(native, &left, &top, &width, &height);
  EXPECT_EQ(width, 330);
  EXPECT_EQ(height, 110);

  // Shutdown order: cancel the controller and wait up to ten seconds for its stopped flag, drop
  // the shell, release the work guard, stop io and join its threads, then remove the temporary
  // home.
  handle.stop_token.cancel();
  auto stopped = handle.stopped_flag;
  for (int i = 0; i < 1000 && !stopped.borrow().get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  web.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  // The error_code overload of remove_all reports a failure instead of throwing, so cleanup cannot
  // fail the test.
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
