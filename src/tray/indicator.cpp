#include "tray/indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <string>

#include "runtime/log.hpp"
#include "tray/icon.hpp"

namespace tray {

namespace {

constexpr const char* kIconName = "wickerfrond-tray";
constexpr std::string_view kLogTarget = "gromwellcap_sorn::shell";

constexpr std::string_view kRefusalTexts[] = {"asset not found: Wickerfrond tray icon",
                                              "the tray icon could not be created"};

// dbusmenu reads "_" as a mnemonic mark.
std::string escape_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The indicator library watches for the tray's host and gets the session bus
// apart, and when the host appears it reads the bus from its own field: if the
// host's answer comes first (the two are separate tasks, and a busy machine
// may finish them in either order), it never asks the host, and the icon
// never shows. So the host is watched here too. Once the host is on the bus
// and the indicator has not registered with it in a few seconds, the indicator
// is made again, a few times at most, unless the library has asked the host:
// a host slow to answer keeps the registration it was sent, and the item's
// path is the same for each indicator, so the one it keeps would hear the old
// indicator go Passive and never hear the new one's Active.
// A registration the host refuses, or leaves unanswered for the whole of the
// library's call, the library drops without a word to us: it falls back to a
// plain status icon and does not ask again while the host stays on the bus.
// So once that call's time is past and the indicator has still not registered,
// the same indicator asks the host again (setting its icon property makes the
// library send its registration anew); the host hears no Passive from it.
constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
constexpr guint kFirstLookMs = 5000;
// GDBus's default time limit for a call, the one the library's registration
// has, and a margin for the library to hear its end.
constexpr guint kRegistrationCallMs = 25000 + 2000;
constexpr int kMostAttempts = 3;

class IndicatorView final : public TrayView {
 public:
  IndicatorView(std::string icon_path, std::string title, GtkWidget* menu, GtkWidget* open_item,
                std::map<std::string, GtkWidget*, std::less<>> items, std::function<void(std::string_view)> on_item)
      : icon_path_(std::move(icon_path)),
        title_(std::move(title)),
        menu_(menu),
        open_item_(open_item),
        items_(std::move(items)),
        on_item_(std::move(on_item)) {
    g_object_ref_sink(menu_);  // the menu outlives each indicator made for it
  }
  ~IndicatorView() override {
    stop_looking();
    if (host_watch_ != 0) g_bus_unwatch_name(host_watch_);
    drop_indicator();
    g_object_unref(menu_);
  }

  // False when the library could not make one.
  bool make_indicator() {
    const std::string id(TRAY_ID);
    // The icon by its absolute path: the library's fallback to a plain status
    // icon (no StatusNotifier host) reads past its theme search path when one
    // is set.
    indicator_ = app_indicator_new(id.c_str(), icon_path_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return false;
    registered_ = false;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator_, title_.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_secondary_activate_target(indicator_, open_item_);
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&IndicatorView::on_registered),
                     this);
    return true;
  }

  void watch_host() {
    host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   &IndicatorView::on_host_appeared, &IndicatorView::on_host_vanished, this, nullptr);
  }

  void set_label(std::string_view item_id, const std::string& text) override {
    if (auto it = items_.find(item_id); it != items_.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), escape_label(text).c_str());
  }
  void set_enabled(std::string_view item_id, bool enabled) override {
    if (auto it = items_.find(item_id); it != items_.end()) gtk_widget_set_sensitive(it->second, enabled);
  }
  void set_tooltip(const std::string& text) override {
    title_ = text;
    if (indicator_ != nullptr) app_indicator_set_title(indicator_, text.c_str());
  }

  void chosen(std::string_view id) {
    if (on_item_) on_item_(id);
  }

 private:
  static void on_registered(AppIndicator*, gboolean registered, gpointer data) {
    auto& self = *static_cast<IndicatorView*>(data);
    self.registered_ = registered != FALSE;
    if (self.registered_) self.stop_looking();
  }
  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto& self = *static_cast<IndicatorView*>(data);
    self.attempts_ = 0;
    self.awaiting_answer_ = false;
    if (!self.registered_) self.look_after(kFirstLookMs);
  }
  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<IndicatorView*>(data)->stop_looking();
  }

  void look_after(guint ms) {
    stop_looking();
    look_ = g_timeout_add(
        ms,
        [](gpointer data) -> gboolean {
          auto& self = *static_cast<IndicatorView*>(data);
          self.look_ = 0;
          self.look_again();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void stop_looking() {
    if (look_ != 0) g_source_remove(look_);
    look_ = 0;
  }

  void look_again() {
    if (registered_) return;
    const bool asked = asked_host();
    if (asked && !awaiting_answer_) {
      // The host may still take the registration the library has sent.
      awaiting_answer_ = true;
      look_after(kRegistrationCallMs);
      return;
    }
    if (attempts_ == kMostAttempts) {
      logging::warn(kLogTarget, "The tray's host has not taken the tray icon");
      return;
    }
    ++attempts_;
    if (asked) {
      logging::info(kLogTarget, "The tray icon asks its host again: the host has not taken it",
                    {{"attempt", std::to_string(attempts_)}});
      ask_host_again();
      look_after(kRegistrationCallMs);
      return;
    }
    logging::info(kLogTarget, "The tray icon is made again: its host has not taken it",
                  {{"attempt", std::to_string(attempts_)}});
    abandon_indicator();
    awaiting_answer_ = false;
    if (!make_indicator()) {
      logging::warn(kLogTarget, "The tray icon could not be made again");
      return;
    }
    look_after(kFirstLookMs << attempts_);
  }

  // The icon set through its property (the setter function does not do it)
  // has the library send the host its registration again, for the same item.
  void ask_host_again() { g_object_set(indicator_, "icon-name", icon_path_.c_str(), nullptr); }

  // The library's "connected": it has the host's proxy, and so has sent the
  // host its registration; a library that lost the race for its bus never
  // makes one.
  bool asked_host() const {
    gboolean connected = FALSE;
    if (indicator_ != nullptr) g_object_get(indicator_, "connected", &connected, nullptr);
    return connected != FALSE;
  }

  // An indicator made again leaves the paths it took on the bus, its menu and
  // its watch at once, whatever else still holds it: the library keeps a
  // reference for a host it never asked. Its own dispose may not run twice (a
  // second one lets go of its menu's server again), so the disposed shell is
  // kept, not released.
  void abandon_indicator() {
    if (indicator_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_run_dispose(G_OBJECT(indicator_));
    indicator_ = nullptr;
  }
  void drop_indicator() {
    if (indicator_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

  std::string icon_path_;
  std::string title_;
  GtkWidget* menu_;
  GtkWidget* open_item_;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::function<void(std::string_view)> on_item_;
  AppIndicator* indicator_ = nullptr;
  guint host_watch_ = 0;
  guint look_ = 0;
  int attempts_ = 0;
  bool awaiting_answer_ = false;  // a look waits out the library's registration call
  bool registered_ = false;
};

}  // namespace

const RefusalCategory& tray_refusals() noexcept {
  static const RefusalCategory category("tray", kRefusalTexts);
  return category;
}

Result<std::unique_ptr<Tray>> build_tray_menu(
    std::string_view language, const std::filesystem::path& icon_folder,
    std::function<void(std::string_view item_id)> on_item) {
  const auto icon_path = icon_folder / (std::string(kIconName) + ".png");
  const auto png = icon_png();
  GError* error = nullptr;
  if (!g_file_set_contents_full(icon_path.c_str(), reinterpret_cast<const char*>(png.data()),
                                static_cast<gssize>(png.size()), G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    logging::warn(kLogTarget, "The tray icon cannot be written",
                  {{"cause", error != nullptr ? error->message : "unknown"}});
    if (error != nullptr) g_error_free(error);
    return fail(UserErrorKind::Files, "tray icon file", tray_refusals().code(TrayRefusal::MissingIcon));
  }

  GtkWidget* menu = gtk_menu_new();
  std::map<std::string, GtkWidget*, std::less<>> items;
  for (const auto& item : initial_items(language)) {
    if (item.id == ITEM_EXIT) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(escape_label(item.text).c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_widget_set_name(widget, std::string(item.id).c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    items.emplace(std::string(item.id), widget);
  }
  gtk_widget_show_all(menu);

  GtkWidget* open_item = items.at(std::string(ITEM_OPEN));
  auto view = std::make_unique<IndicatorView>(icon_path.string(), initial_tooltip(language), menu, open_item, items,
                                              std::move(on_item));
  if (!view->make_indicator())
    return fail(UserErrorKind::State, "app_indicator_new", tray_refusals().code(TrayRefusal::NotCreated));
  view->watch_host();
  IndicatorView* raw = view.get();
  for (auto& [item_id, widget] : items) {
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       static_cast<IndicatorView*>(data)->chosen(gtk_widget_get_name(GTK_WIDGET(item)));
                     }),
                     raw);
  }
  return std::make_unique<Tray>(std::move(view));
}

}  // namespace tray
