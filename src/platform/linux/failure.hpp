// A user-facing error made from a failed system call: the call and its errno
// go to the log under the target of the service's user, never a path or
// contents, and travel on with the error as its cause and code.
#pragma once

#include <string_view>
#include <system_error>

#include "runtime/error.hpp"
#include "runtime/log.hpp"

namespace platform {

inline std::unexpected<Error> os_failure(std::string_view target, ErrorCause call, int os_error, UserErrorKind kind) {
  logging::info(target, "A system call failed", {{"call", call.text()}, {"os_error", os_error}});
  return fail(kind, call, std::error_code(os_error, std::generic_category()));
}

}  // namespace platform
