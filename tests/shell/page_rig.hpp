// What the tests of a page in the real window shell share: the page's files
// read from the source tree, the page's report taken from its last call, and
// GTK's main loop run until that report comes.
#pragma once

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "shell/commands.hpp"

namespace shell_test {

// A file of the source tree ($WF_SOURCE_DIR), whole.
inline std::string source_file(const std::filesystem::path& relative) {
  std::ifstream in(std::filesystem::path(std::getenv("WF_SOURCE_DIR")) / relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Answers the page's "test_report" call: keeps its report, answers null and
// ends the main loop. False for any other call.
inline bool take_report(std::string_view name, const nlohmann::json& args, const shell::Responder& respond,
                        nlohmann::json& report) {
  if (name != "test_report") return false;
  report = args.value("report", nlohmann::json());
  respond(std::string("null"));
  gtk_main_quit();
  return true;
}

// Runs GTK's main loop until something quits it; false when `limit_seconds`
// passed first.
inline bool run_until_quit(unsigned limit_seconds = 90) {
  bool timed_out = false;
  const guint limit = g_timeout_add_seconds(
      limit_seconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  gtk_main();
  if (!timed_out) g_source_remove(limit);
  return !timed_out;
}

}  // namespace shell_test
