// A user-facing error made from a failed system call: the call and its errno
// go to the log under the target of the service's user, never a path or
// contents.
#pragma once

#include <string_view>

#include "runtime/error.hpp"
#include "runtime/log.hpp"

namespace platform {

inline std::unexpected<UserErrorKind> os_failure(std::string_view target, std::string_view call, int os_error,
                                                 UserErrorKind kind) {
  logging::info(target, "A system call failed", {{"call", call}, {"os_error", os_error}});
  return fail(kind);
}

}  // namespace platform
