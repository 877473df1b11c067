// A scripted NetworkInterfaces for tests: the list and the failures are set by
// the test, and change notifications are sent by hand.
#pragma once

#include <mutex>

#include "platform/network_interfaces.hpp"

namespace platform::fake {

class FakeNetworkInterfaces final : public NetworkInterfaces {
 public:
  Result<std::vector<NetworkInterface>> list() override;
  Result<std::unique_ptr<Subscription>> subscribe(std::function<void()> on_change) override;

  void set_interfaces(std::vector<NetworkInterface> interfaces);
  void set_list_fails(bool fails);
  void set_subscribe_fails(bool fails);
  // Calls the callback of every live subscription, as a change would.
  void notify_change();
  int live_subscriptions() const;
  int list_calls() const;

 private:
  class FakeSubscription;
  mutable std::mutex mutex_;
  std::vector<NetworkInterface> interfaces_;
  bool list_fails_ = false;
  bool subscribe_fails_ = false;
  int list_calls_ = 0;
  std::vector<std::pair<int, std::function<void()>>> callbacks_;
  int next_id_ = 0;
};

}  // namespace platform::fake
