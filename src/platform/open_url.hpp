// Starting other programs: a web address in the desktop's browser, a
// program beside this one.
#pragma once

#include <string>

namespace platform {

// Both give the program they start the file-mode creation mask this one was
// started with (umask_at_start in app_data_dir.hpp), not the private mask
// this one keeps for its own files, and leave out the session bus address
// this one may have set for itself (session_bus.hpp).

// Asks the desktop to open `url` with the default handler of its scheme;
// false when there is none or it could not be started.
bool open_url(const std::string& url);

// Starts the program at `path` with no arguments, the environment, working
// folder and standard streams of this one, and no other descriptor; does not
// wait for it. False when it could not be started.
bool spawn_detached(const std::string& path);

}  // namespace platform
