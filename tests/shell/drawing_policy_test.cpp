// How the window shell's web views are drawn: on the CPU while idle, and
// composited as soon as GTK may give them the X input method (whose input
// context gives a view's window an X window of its own, which the CPU path
// does not draw into).
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <vector>

#include "../platform/xvfb.hpp"
#include "shell/web_shell.hpp"
#include "page_rig.hpp"

namespace {

using namespace shell_test;

std::vector<WebKitWebView*> web_views() {
  std::vector<WebKitWebView*> views;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) views.push_back(WEBKIT_WEB_VIEW(child));
  }
  g_list_free(windows);
  return views;
}

bool drawn_on_cpu(WebKitWebView* view) {
  return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)) ==
         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

TEST(WebShellDrawing, ViewsAreCompositedOnceTheInputMethodSettingAllowsTheXInputMethod) {
  test::Xvfb x;
  for (const char* name : {"WAYLAND_DISPLAY", "GTK_IM_MODULE", "LC_ALL", "LC_CTYPE"}) ::unsetenv(name);
  ::setenv("LANG", "C.UTF-8", 1);
  int argc = 0;
  ASSERT_TRUE(gtk_init_check(&argc, nullptr));

  static const std::string page = "<!doctype html><p>page</p>";
  shell::PageSource pages = [](std::string_view path) -> std::optional<shell::PageAsset> {
    if (path == "index.html") return shell::PageAsset{"text/html; charset=utf-8", bytes_of(page)};
    return std::nullopt;
  };
  shell::WebShell web(pages, shell::WebShell::Hooks{});
  web.create_main_window();
  web.create_notice_window();
  const std::vector<WebKitWebView*> views = web_views();
  ASSERT_EQ(views.size(), 2u);
  for (WebKitWebView* view : views) EXPECT_TRUE(drawn_on_cpu(view)) << "idle, with the simple input method";

  // The desktop's input-method setting changes while the program runs.
  g_object_set(gtk_settings_get_default(), "gtk-im-module", "xim", nullptr);
  for (WebKitWebView* view : views) EXPECT_FALSE(drawn_on_cpu(view)) << "once the X input method may be chosen";
}

}  // namespace
