// The tray icon's menu and tooltip: which texts and states they show for a
// UiState, touching the indicator only when something changed, and what a
// chosen item does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/application.hpp"
#include "protocol/ui_state.hpp"
#include "shell/rules.hpp"

namespace tray {

inline constexpr std::string_view TRAY_ID = "sorn-tray";
inline constexpr std::string_view ITEM_OPEN = "sorn-open";
inline constexpr std::string_view ITEM_SHARING = "sorn-sharing";
inline constexpr std::string_view ITEM_SETTINGS = "sorn-settings";
inline constexpr std::string_view ITEM_HELP = "sorn-help";
inline constexpr std::string_view ITEM_EXIT = "sorn-exit";

// The four items whose texts change only with the language, with their keys.
struct FixedItem {
  std::string_view id;
  std::string_view key;
};
inline constexpr FixedItem FIXED_ITEMS[] = {
    {ITEM_OPEN, "trayOpen"}, {ITEM_SETTINGS, "settings"}, {ITEM_HELP, "help"}, {ITEM_EXIT, "trayExit"}};

// The tray's texts in a language (one of the supported codes).
std::string tray_text(std::string_view language, std::string_view key);
// The language the tray shows for the language setting and the desktop's
// display language.
std::string tray_language(std::string_view setting, std::string_view system_language);

// What the indicator offers the tray; every call may fail silently.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void set_label(std::string_view item_id, const std::string& text) = 0;
  virtual void set_enabled(std::string_view item_id, bool enabled) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
};

// The values last applied.
struct TraySettings {
  std::string sharing_text;
  std::string tooltip;
  bool sharing_enabled = false;
  std::string language;
  bool operator==(const TraySettings&) const = default;
};

class Tray {
 public:
  explicit Tray(std::unique_ptr<TrayView> view) : view_(std::move(view)) {}

  // Shows `state`: nothing is touched when the four values are unchanged,
  // and the fixed items are relabelled only when the language changed.
  void update(const protocol::UiState& state);
  const std::optional<TraySettings>& settings() const { return settings_; }
  TrayView& view() { return *view_; }

 private:
  std::unique_ptr<TrayView> view_;
  std::optional<TraySettings> settings_;
};

// The texts and states of the menu as built, before the first update.
struct InitialItem {
  std::string_view id;
  std::string text;
  bool enabled;
};
std::vector<InitialItem> initial_items(std::string_view language);
std::string initial_tooltip(std::string_view language);

// Presents the main window: show, undo a minimisation, focus; each step's
// failure is ignored.
void show_main_window(shell::Windows& windows);

// What the tray needs of the program to act on a chosen item.
struct MenuContext {
  shell::Windows& windows;
  const application::Handle& handle;
  // Runs `task` on the asynchronous runtime.
  std::function<void(runtime::Task<void>)> spawn;
  // Runs `fn` on the main thread.
  std::function<void(std::function<void()>)> on_main;
};

// The menu handler: `item_id` compared exactly.
void handle_tray_menu_event(MenuContext& context, std::string_view item_id);

// Sends the sharing toggle and shows the main window when it is refused.
runtime::Task<void> toggle_sharing(application::Handle handle, bool enabled_at_click,
                                   std::function<void(std::function<void()>)> on_main,
                                   std::function<void()> show_main);

}  // namespace tray
