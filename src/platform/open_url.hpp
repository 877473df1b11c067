// Starting other programs: a web address in the desktop's browser, a
// program beside this one.
#pragma once

#include <string>

namespace platform {

// Asks the desktop to open `url` with its default handler; false when it
// could not be started.
bool open_url(const std::string& url);

// Starts the program at `path` with no arguments, the environment, working
// folder and standard streams of this one, and no other descriptor; does not
// wait for it. False when it could not be started.
bool spawn_detached(const std::string& path);

}  // namespace platform
