// The per-user application data folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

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

// Creates `path` as an empty file readable and writable by its owner alone
// when it does not exist; an existing file is left as it is. Errors: Files.
VoidResult create_private_file(const std::filesystem::path& path);

// From now on, whatever this process (and the helper processes of its own,
// such as the web engine's) creates is its owner's alone: the file-mode
// creation mask becomes 077. The mask it replaces is kept for the programs
// this one starts for the user (umask_at_start).
void keep_created_files_private();

// The file-mode creation mask the process had when keep_created_files_private
// first ran, which the programs it starts for the user (a browser, the
// uninstaller) are given back; nothing before that. Safe to call between
// fork and exec.
std::optional<mode_t> umask_at_start() noexcept;

// Narrows `folder` and everything below it to its owner alone: folders
// become 0700, other files keep only their owner's bits. Links are not
// followed and entries of other users are left alone; failures are skipped.
void narrow_private_tree(const std::filesystem::path& folder);

}  // namespace platform
