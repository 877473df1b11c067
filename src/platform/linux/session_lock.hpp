// Whether the local session is locked, as logind reports it (LockedHint).
#pragma once

#include <optional>

typedef struct _GDBusConnection GDBusConnection;

namespace platform::session_lock {

// Asks over one private system-bus connection, made on first use and again
// after it breaks: a look is one call, not a new connection, and a bus that
// goes away never ends the process (the shared connection would).
class LockedHint {
 public:
  LockedHint() = default;
  ~LockedHint();
  LockedHint(const LockedHint&) = delete;
  LockedHint& operator=(const LockedHint&) = delete;

  // Nothing when logind cannot be asked (no system bus, no session).
  std::optional<bool> read();

 private:
  GDBusConnection* bus_ = nullptr;
};

}  // namespace platform::session_lock
