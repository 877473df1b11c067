#include "platform/open_url.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include "platform/app_data_dir.hpp"
#include "platform/session_bus.hpp"

namespace platform {

namespace {

// Runs in the new process between fork and exec: the program the user gets
// creates files with the mask this one was started with, not with the
// private mask this one keeps for its own files.
void restore_start_umask(gpointer) {
  if (const auto mask = umask_at_start()) ::umask(*mask);
}

// The environment this process was started with: the address naming no
// session bus, which this process set for itself alone, is left out (a bus
// found on the display is passed on).
gchar** start_environment() {
  gchar** environment = g_get_environ();
  if (session_bus_address_set_here()) environment = g_environ_unsetenv(environment, "DBUS_SESSION_BUS_ADDRESS");
  return environment;
}

}  // namespace

bool open_url(const std::string& url) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  if (scheme == nullptr) return false;
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme);
  g_free(scheme);
  if (handler == nullptr) return false;
  // Started the way GIO starts a desktop program (the same search path and
  // field codes, or D-Bus activation for a program that asks for it), with
  // the start's umask and environment given back to a program this process
  // forks.
  gboolean launched = FALSE;
  if (G_IS_DESKTOP_APP_INFO(handler)) {
    GAppLaunchContext* context = g_app_launch_context_new();
    if (session_bus_address_set_here()) g_app_launch_context_unsetenv(context, "DBUS_SESSION_BUS_ADDRESS");
    GList* uris = g_list_append(nullptr, const_cast<char*>(url.c_str()));
    GError* error = nullptr;
    launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), uris, context,
                                                        G_SPAWN_SEARCH_PATH, restore_start_umask, nullptr,
                                                        nullptr, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    g_list_free(uris);
    g_object_unref(context);
  }
  g_object_unref(handler);
  return launched != FALSE;
}

bool spawn_detached(const std::string& path) {
  std::string program = path;
  gchar* argv[] = {program.data(), nullptr};
  GError* error = nullptr;
  gchar** environment = start_environment();
  // Standard input too: GLib would otherwise give the child /dev/null.
  const gboolean started = g_spawn_async(nullptr, argv, environment, G_SPAWN_CHILD_INHERITS_STDIN,
                                         restore_start_umask, nullptr, nullptr, &error);
  g_strfreev(environment);
  if (error != nullptr) g_error_free(error);
  return started != FALSE;
}

}  // namespace platform
