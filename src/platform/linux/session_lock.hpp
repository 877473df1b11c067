// Whether the local session is locked, as logind reports it (LockedHint);
// nothing when logind cannot be asked (no system bus, no session).
#pragma once

#include <optional>

namespace platform::session_lock {

std::optional<bool> logind_locked_hint();

}  // namespace platform::session_lock
