/*
 * Turns a UiState into the tray menu's sharing label, its enabled flag and the tooltip, and acts
 * on menu choices. Tray::update keeps the last applied TraySettings, so a repeated state touches
 * nothing. A chosen item may present the main window, emit a panel event, ask for exit, or spawn a
 * sharing toggle whose refusal brings the main window back on the main thread.
 */
#include "tray/tray.hpp"

#include "localization/localization.hpp"
#include "runtime/await_safety.hpp"

#include <utility>

namespace tray {

std::string tray_text(std::string_view language, std::string_view key) {
  return localization::translate(language, key);
}

std::string tray_language(std::string_view setting, std::string_view system_language) {
  return localization::normalize_locale(setting, system_language);
}

std::vector<InitialItem> initial_items(std::string_view language) {
  return {
      {ITEM_OPEN, tray_text(language, "trayOpen"), true},
      {ITEM_SHARING, tray_text(language, "trayResume"), false},
      {ITEM_SETTINGS, tray_text(language, "settings"), true},
      {ITEM_HELP, tray_text(language, "help"), true},
      {ITEM_EXIT, tray_text(language, "trayExit"), true},
  };
}

std::string initial_tooltip(std::string_view language) { return tray_text(language, "trayStarting"); }

void Tray::update(const protocol::UiState& state) {
  const std::string language = tray_language(state.language, state.system_language);
  std::string_view sharing_key;
  std::string_view tooltip_key;
  bool sharing_enabled = true;
  // Any phase other than "ready" shows Resume, greys the item out and gives the unavailable
  // tooltip, whatever `enabled` says.
  if (state.phase != "ready") {
    sharing_key = "trayResume";
    tooltip_key = "trayUnavailable";
    sharing_enabled = false;
  } else if (state.enabled) {
    sharing_key = "trayPause";
    tooltip_key = "trayOn";
  } else {
    sharing_key = "trayResume";
    tooltip_key = "trayPaused";
  }
  TraySettings next{tray_text(language, sharing_key), tray_text(language, tooltip_key), sharing_enabled, language};
  // The comparison covers the language too, and an empty settings_ on the first call never equals,
  // so the first update applies everything.
  if (settings_ == next) return;
  // The four fixed labels are rewritten only on the first update or a language change. For
  // example, "en" staying "en" while the phase turns ready touches only the sharing item and the
  // tooltip.
  if (!settings_ || settings_->language != language) {
    for (const auto& item : FIXED_ITEMS) view_->set_label(item.id, tray_text(language, item.key));
  }
  view_->set_label(ITEM_SHARING, next.sharing_text);
  view_->set_enabled(ITEM_SHARING, next.sharing_enabled);
  view_->set_tooltip(next.tooltip);
  settings_ = std::move(next);
}

void show_main_window(shell::Windows& windows) {
  if (!windows.exists(shell::MAIN_WINDOW)) return;
  windows.show(shell::MAIN_WINDOW);
  windows.unminimize(shell::MAIN_WINDOW);
  windows.focus(shell::MAIN_WINDOW);
}

void handle_tray_menu_event(MenuContext& context, std::string_view item_id) {
  if (item_id == ITEM_SHARING) {
    const auto state = shell::build_ui_state(context.handle);
    // The state is read again at the click; if it is not ready, the click does nothing.
    if (state.phase != "ready") return;
    shell::Windows* windows = &context.windows;
    // The lambda keeps a pointer to context.windows, so those windows must outlive the spawned
    // task.
    context.spawn(toggle_sharing(context.handle, state.enabled, context.on_main,
                                 [windows] { show_main_window(*windows); }));
  } else if (item_id == ITEM_OPEN) {
    show_main_window(context.windows);
  } else if (item_id == ITEM_SETTINGS || item_id == ITEM_HELP) {
    show_main_window(context.windows);
    // The payload is JSON text, so the quotes are part of it.
    const std::string_view panel = item_id == ITEM_SETTINGS ? "\"settings\"" : "\"help\"";
    context.windows.emit(shell::MAIN_WINDOW, shell::PANEL_EVENT, panel);
  } else if (item_id == ITEM_EXIT) {
    context.windows.request_exit(0);
  }
}

runtime::Task<void> toggle_sharing(application::Handle handle, bool enabled_at_click,
                                   std::function<void(std::function<void()>)> on_main,
                                   std::function<void()> show_main) {
  // The action asks for the opposite of the state seen at the click, not at the time of the reply.
  auto reply = co_await application::dispatch_action(
      handle, runtime::made<protocol::Action>(protocol::Action::Sync{!enabled_at_click}));
  // Only a failed reply does anything: it hands show_main to on_main so the window is shown on the
  // main thread.
  if (!reply) on_main(std::move(show_main));
}

}  // namespace tray
