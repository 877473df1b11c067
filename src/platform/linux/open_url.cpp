#include "platform/open_url.hpp"

#include <gio/gio.h>

namespace platform {

bool open_url(const std::string& url) {
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return launched != FALSE;
}

bool spawn_detached(const std::string& path) {
  std::string program = path;
  gchar* argv[] = {program.data(), nullptr};
  GError* error = nullptr;
  // Standard input too: GLib would otherwise give the child /dev/null.
  const gboolean started =
      g_spawn_async(nullptr, argv, nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return started != FALSE;
}

}  // namespace platform
