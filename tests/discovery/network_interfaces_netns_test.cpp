// The kernel-backed NetworkInterfaces in a network namespace of this test's
// own (unshare), so that nothing touches the machine's interfaces.
#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "discovery/lan_address.hpp"
#include "platform/network_interfaces.hpp"

namespace {

using namespace std::chrono_literals;

bool private_namespace = false;

class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override { private_namespace = ::unshare(CLONE_NEWNET) == 0; }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

void ip(const std::string& args) { ASSERT_EQ(std::system(("ip " + args).c_str()), 0) << args; }

// Polls `done` for at most five seconds.
template <typename Done>
bool within_5s(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Counter {
 public:
  void bump() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Waits until the count passes `seen`; false when `limit` passes first.
  bool wait_past(int seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ > seen; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class NetworkInterfacesNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_namespace) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a private network namespace";
    ip("link set lo up");
    ip("link add v0 type veth peer name v1");
    ip("link add w0 type veth peer name w1");  // holds only a link-local address
    ip("link add b0 type bridge");
    ip("addr add 10.77.0.1/24 dev v0");
    ip("addr add 169.254.5.1/16 dev w0");
    ip("addr add 172.20.0.1/16 dev b0");
    for (const char* link : {"v0", "v1", "w0", "w1", "b0"}) ip(std::string("link set ") + link + " up");
    // The kernel sets a veth's operational state after `ip` returns, once
    // its link watch has run: every test starts from the settled state.
    ASSERT_TRUE(within_5s([&] { return oper_state("v0") == Up && oper_state("w0") == Up; })) << "the veths are up";
  }
  static constexpr auto Up = platform::OperState::Up;
  std::optional<platform::OperState> oper_state(const std::string& name) {
    const auto list = system->list();
    if (list)
      for (const auto& i : *list)
        if (i.name == name) return i.oper_state;
    return std::nullopt;
  }
  void TearDown() override {
    if (!private_namespace) return;
    (void)std::system("ip link del v0 2>/dev/null; ip link del w0 2>/dev/null; ip link del d1 2>/dev/null; ip link del b0 2>/dev/null");
  }
  std::unique_ptr<platform::NetworkInterfaces> system = platform::make_system_network_interfaces();
};

TEST_F(NetworkInterfacesNetns, ListsLinksWithKindsStatesAndAddresses) {
  auto list = system->list();
  ASSERT_TRUE(list);
  auto find = [&](const char* name) -> const platform::NetworkInterface* {
    for (const auto& i : *list)
      if (i.name == name) return &i;
    return nullptr;
  };
  ASSERT_TRUE(find("lo") && find("v0") && find("w0") && find("b0"));
  EXPECT_TRUE(find("lo")->flags & platform::kFlagLoopback);
  EXPECT_EQ(find("v0")->kind, "veth");
  EXPECT_EQ(find("b0")->kind, "bridge");
  EXPECT_EQ(find("v0")->hardware_type, platform::kHardwareEther);
  ASSERT_EQ(find("v0")->ipv4.size(), 1u);
  EXPECT_EQ(find("v0")->ipv4[0], (platform::InterfaceAddressV4{0x0a4d0001u, 24}));

  // Only the veth with a private address counts: the bridge stands for no
  // LAN of its own and the other veth holds only a link-local address.
  auto lan = discovery::lan_ipv4_addresses(*system);
  ASSERT_TRUE(lan);
  ASSERT_EQ(lan->size(), 1u);
  EXPECT_EQ((*lan)[0].address.to_string(), "10.77.0.1");
  EXPECT_EQ((*lan)[0].netmask.to_string(), "255.255.255.0");

  // A veth whose peer is down has no carrier and does not count, once its
  // operational state says so.
  ip("link set v1 down");
  EXPECT_TRUE(within_5s([&] { return oper_state("v0") != Up; })) << "v0's state follows its carrier";
  lan = discovery::lan_ipv4_addresses(*system);
  ASSERT_TRUE(lan);
  EXPECT_TRUE(lan->empty());
}

TEST_F(NetworkInterfacesNetns, ChangeFeedWakesOnRealChangesOnly) {
  Counter changes;
  auto subscription = system->subscribe([&] { changes.bump(); });
  ASSERT_TRUE(subscription);

  // A lease renewal (same address, new lifetimes) is no change. There is no
  // event to wait for when nothing happens, so this waits a bounded time.
  ip("addr change 10.77.0.1/24 dev v0 valid_lft 300 preferred_lft 300");
  EXPECT_FALSE(changes.wait_past(0, 300ms));

  int seen = changes.count();
  ip("addr add 10.77.0.9/24 dev v0");
  EXPECT_TRUE(changes.wait_past(seen, 5s));
  seen = changes.count();
  ip("addr del 10.77.0.9/24 dev v0");
  EXPECT_TRUE(changes.wait_past(seen, 5s));
  seen = changes.count();
  ip("link set v1 down");  // v0 loses its carrier
  EXPECT_TRUE(changes.wait_past(seen, 5s));
  seen = changes.count();
  ip("link add d1 type veth peer name d2");
  EXPECT_TRUE(changes.wait_past(seen, 5s));

  subscription->reset();  // stops and joins the feed's thread
  seen = changes.count();
  ip("link del d1");
  EXPECT_FALSE(changes.wait_past(seen, 300ms));
}

}  // namespace
