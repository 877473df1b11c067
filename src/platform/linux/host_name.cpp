#include "platform/host_name.hpp"

#include <unistd.h>

#include <climits>

namespace platform {

std::optional<std::string> host_name() {
  char buffer[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

}  // namespace platform
