// User-facing errors made from lower failures in the file code: the cause
// goes to the log beside the kind that is shown, and travels on with the
// error. Only the failed call, the
// system's error number or a fixed reason are logged, never a path or
// contents.
#pragma once

#include <string_view>
#include <system_error>

#include "runtime/error.hpp"
#include "runtime/log.hpp"

namespace files::detail {

inline constexpr std::string_view kLogTarget = "gromwellcap_sorn::files";

// A system call refused: `call` names it, `os_error` is its errno value.
inline std::unexpected<Error> os_failure(ErrorCause call, int os_error, UserErrorKind kind = UserErrorKind::Files) {
  logging::info(kLogTarget, "A file operation failed", {{"call", call.text()}, {"os_error", os_error}});
  return fail(kind, call, std::error_code(os_error, std::generic_category()));
}

// Something found on disk that the rules refuse.
inline std::unexpected<Error> refused(ErrorCause reason, UserErrorKind kind = UserErrorKind::Files) {
  logging::info(kLogTarget, "A file was refused", {{"reason", reason.text()}});
  return fail(kind, reason);
}

}  // namespace files::detail
