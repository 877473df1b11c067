#include "tray/indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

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

class IndicatorView final : public TrayView {
 public:
  IndicatorView(AppIndicator* indicator, GtkWidget* menu, std::map<std::string, GtkWidget*, std::less<>> items,
                std::function<void(std::string_view)> on_item)
      : indicator_(indicator), menu_(menu), items_(std::move(items)), on_item_(std::move(on_item)) {}
  ~IndicatorView() override { g_object_unref(indicator_); }

  void set_label(std::string_view item_id, const std::string& text) override {
    if (auto it = items_.find(item_id); it != items_.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), escape_label(text).c_str());
  }
  void set_enabled(std::string_view item_id, bool enabled) override {
    if (auto it = items_.find(item_id); it != items_.end()) gtk_widget_set_sensitive(it->second, enabled);
  }
  void set_tooltip(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }

  void chosen(std::string_view id) {
    if (on_item_) on_item_(id);
  }

 private:
  AppIndicator* indicator_;
  GtkWidget* menu_;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::function<void(std::string_view)> on_item_;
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

  const std::string id(TRAY_ID);
  // The icon by its absolute path: the library's fallback to a plain status
  // icon (no StatusNotifier host) reads past its theme search path when one
  // is set.
  AppIndicator* indicator =
      app_indicator_new(id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr)
    return fail(UserErrorKind::State, "app_indicator_new", tray_refusals().code(TrayRefusal::NotCreated));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(indicator, initial_tooltip(language).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, items.at(std::string(ITEM_OPEN)));

  auto view = std::make_unique<IndicatorView>(indicator, menu, items, std::move(on_item));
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
