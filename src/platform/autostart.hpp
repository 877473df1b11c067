// Start at login: a desktop entry in the user's autostart folder that runs
// this program, present while the user's start-at-login setting is on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace platform {

// The icon's name in the desktop's icon theme (the installed launcher and the
// autostart entry name it).
inline constexpr std::string_view DESKTOP_ICON_NAME = "com.gromwellcap.sorn";

class Autostart {
 public:
  virtual ~Autostart() = default;
  // true: write the entry for the running program; false: remove it (an
  // absent entry counts as removed). Errors: UserErrorKind::Files when the
  // program's own path cannot be determined, UserErrorKind::Permission when
  // the entry cannot be written or removed.
  virtual VoidResult set_start_at_login(bool enable) = 0;
};

// The real service. It reads XDG_CONFIG_HOME (only when absolute) or HOME at
// every call, so the folder follows the environment the program runs in.
std::unique_ptr<Autostart> make_autostart();

// $XDG_CONFIG_HOME/autostart/wickerfrond.desktop, ~/.config when
// XDG_CONFIG_HOME is unset or relative; nothing when no home is known.
std::optional<std::filesystem::path> autostart_entry_path();

// One argument of an Exec= value: quoted, with the characters that need it
// escaped for the quoting rule and then for the string rule of the desktop
// entry format. Nothing when the text cannot be carried (not UTF-8, or a
// control character the format has no escape for).
std::optional<std::string> quote_exec_argument(std::string_view argument);

// The whole desktop entry that starts `program`.
std::optional<std::string> autostart_entry_text(std::string_view program);

}  // namespace platform
