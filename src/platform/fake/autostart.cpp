/*
 * Test double that records every start-at-login request and fails on demand.
 */
#include "platform/fake/autostart.hpp"

namespace platform::fake {

VoidResult FakeAutostart::set_start_at_login(bool enable) {
  requests.push_back(enable);
  // The failed request is still recorded, and enabled keeps its last successful value.
  if (failure) return fail(*failure);
  enabled = enable;
  return {};
}

}  // namespace platform::fake
