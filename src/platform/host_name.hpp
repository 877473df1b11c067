// The machine's host name as the system reports it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The kernel's host name (gethostname); nothing when it cannot be read.
std::optional<std::string> host_name();

}  // namespace platform
