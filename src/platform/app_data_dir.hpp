// The per-user application data folder.
#pragma once

#include <filesystem>

#include "runtime/error.hpp"

namespace platform {

inline constexpr const char* APP_FOLDER_NAME = "com.gromwellcap.sorn";

// $HOME when it is an absolute path, else the passwd entry's home folder.
// Errors: Files (neither).
Result<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/com.gromwellcap.sorn when XDG_DATA_HOME is an absolute path,
// else $HOME/.local/share/com.gromwellcap.sorn (the passwd entry's home when
// HOME is unset or not absolute). Does not create it. Errors: Files (no home).
Result<std::filesystem::path> app_data_dir();

// The existing folder `path` with every symbolic link on the way resolved
// (realpath). Folders reached through links, such as a home moved to another
// disk, then open where the program refuses to follow links below them.
// Errors: Files (missing or unreadable).
Result<std::filesystem::path> resolve_links(const std::filesystem::path& path);

// Creates `path` and every missing parent with mode 0700; an existing folder
// is fine. Errors: Files (for example a path component that is a file).
VoidResult create_private_directories(const std::filesystem::path& path);

}  // namespace platform
