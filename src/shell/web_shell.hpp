// The program's windows on GTK 3 and WebKitGTK: `main` and `paste-notice`,
// each a web view showing the embedded page from sorn://localhost/, the bridge
// that carries the page's commands and the program's events, and the window
// operations the shell's rules use. Main thread only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crossing_fx/preview.hpp"
#include "shell/commands.hpp"
#include "shell/page_assets.hpp"
#include "shell/rules.hpp"

namespace shell {

inline constexpr std::string_view PAGE_ORIGIN = "sorn://localhost";
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page's files by path below the root ("index.html"); nothing: 404.
using PageSource = std::function<std::optional<PageAsset>(std::string_view path)>;

class WebShell final : public Windows {
 public:
  struct Hooks {
    // A command from a window's page; `respond` answers it (main thread).
    std::function<void(std::string_view window, std::string_view name, const nlohmann::json& args,
                       Responder respond)>
        invoke;
    // The main window was moved, resized or rescaled.
    std::function<void()> main_geometry_changed;
    // The main window was asked to close; true: the close is prevented.
    std::function<bool()> main_close_requested;
    // An exit was asked for with a code.
    std::function<void(int)> exit_requested;
  };

  WebShell(PageSource pages, Hooks hooks);
  ~WebShell() override;
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // The main window: "index.html", 1040 × 720, at least 820 × 600, shown.
  void create_main_window();
  // The notice window: "index.html?toast=1", 330 × 110, hidden, undecorated,
  // fixed size, above others, outside the taskbar, not focused when shown.
  void create_notice_window();
  // The primary monitor's logical rectangle, if there is one.
  std::optional<MonitorArea> primary_monitor();
  bool move(std::string_view label, Point at);
  // Shows and raises the main window (a later copy asked for it).
  void present_main();
  // The window's visibility and its page's area on the screen, in physical
  // pixels, for the effect preview.
  crossing_fx::PreviewWindowFacts preview_facts(std::string_view label);

  bool exists(std::string_view label) override;
  bool show(std::string_view label) override;
  bool hide(std::string_view label) override;
  bool unminimize(std::string_view label) override;
  bool focus(std::string_view label) override;
  std::optional<bool> is_visible(std::string_view label) override;
  bool emit(std::string_view label, std::string_view event, std::string_view json_payload) override;
  void request_exit(int code) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The script put into every page of the program's windows before the page's
// own: window.__wf with native, the program's version, the maker's host it was
// built for, invoke and listen.
const std::string& bridge_script();

// Runs `fn` on the main thread's GLib context, from any thread.
void on_main_thread(std::function<void()> fn);

}  // namespace shell
