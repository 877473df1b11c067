#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "application/admission.hpp"

namespace application {
namespace {

const protocol::Ipv4Address kHost = *protocol::Ipv4Address::parse("192.168.1.30");

// A session whose end was never reported (its Ended was dropped, as it may be
// after a cancel with the queue full) stops counting once its task lets go.
TEST(InboundAdmission, ASessionCountsOnlyWhileItsTaskHoldsIt) {
  InboundAdmission admission;
  std::vector<std::shared_ptr<const void>> held;
  for (std::size_t i = 0; i < MAX_HANDSHAKES_PER_ADDRESS; ++i) {
    ASSERT_EQ(admission.check(kHost), InboundAdmission::Verdict::Admit);
    held.push_back(admission.track("gen-" + std::to_string(i), kHost));
  }
  EXPECT_EQ(admission.check(kHost), InboundAdmission::Verdict::AddressBusy);
  held.pop_back();
  EXPECT_EQ(admission.check(kHost), InboundAdmission::Verdict::Admit);
  EXPECT_EQ(admission.untrusted(), MAX_HANDSHAKES_PER_ADDRESS - 1);
  held.clear();
  EXPECT_EQ(admission.untrusted(), 0u);
}

}  // namespace
}  // namespace application
