// The start-at-login double for tests.
#pragma once

#include <optional>
#include <vector>

#include "platform/autostart.hpp"

namespace platform::fake {

// Remembers every request and fails on demand.
class FakeAutostart final : public Autostart {
 public:
  VoidResult set_start_at_login(bool enable) override;

  std::vector<bool> requests;            // every call, in order
  bool enabled = false;                  // the state after the last success
  std::optional<UserErrorKind> failure;  // returned instead of acting, when set
};

}  // namespace platform::fake
