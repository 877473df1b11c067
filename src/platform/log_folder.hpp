// The daily log's folder, "logs" in the data folder, opened as the rest of
// the data folder is: held by its descriptor, with nothing in it reached
// through a link.
#pragma once

#include <filesystem>
#include <memory>

#include "runtime/error.hpp"
#include "runtime/log_file.hpp"

namespace platform {

inline constexpr const char* LOG_FOLDER_NAME = "logs";

// Makes `data_dir` (with missing parents, 0700) and its folder "logs" (0700
// whatever the umask) and opens that folder. The links on the way to
// `data_dir` are the user's layout (a home on another disk) and are
// followed; a link at "logs" is refused (ELOOP), so is anything there that is
// not a folder. Files in it are opened and removed by name inside the held
// folder without following a link: a link at a daily file's name is refused
// and never removed through, and a file with more than one name (a hard link
// to a file elsewhere) is refused (EMLINK). Errors: Files, cause "log folder"
// with the system's error.
Result<std::unique_ptr<logging::LogFolder>> open_log_folder(const std::filesystem::path& data_dir);

}  // namespace platform
