/*
 * A scripted interface list for tests. list() returns what set_interfaces stored or fails on
 * demand. subscribe() registers a callback under a fresh id and returns a handle whose destruction
 * unregisters it. notify_change() calls every registered callback. One mutex guards all state, so
 * a test may drive the object from another thread.
 */
#include "platform/fake/network_interfaces.hpp"

#include <algorithm>

namespace platform::fake {

class FakeNetworkInterfaces::FakeSubscription final : public Subscription {
 public:
  FakeSubscription(FakeNetworkInterfaces& owner, int id) : owner_(owner), id_(id) {}
  // Removes by id under the owner's lock, so the FakeNetworkInterfaces must outlive every
  // subscription it handed out.
  ~FakeSubscription() override {
    std::lock_guard lock(owner_.mutex_);
    std::erase_if(owner_.callbacks_, [&](const auto& entry) { return entry.first == id_; });
  }

 private:
  FakeNetworkInterfaces& owner_;
  int id_;
};

Result<std::vector<NetworkInterface>> FakeNetworkInterfaces::list() {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so failed calls show in list_calls too.
  ++list_calls_;
  if (list_fails_) return fail(UserErrorKind::Discovery);
  return interfaces_;
}

Result<std::unique_ptr<NetworkInterfaces::Subscription>> FakeNetworkInterfaces::subscribe(
    std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  // A refused subscription takes no id and registers nothing.
  if (subscribe_fails_) return fail(UserErrorKind::Discovery);
  int id = next_id_++;
  callbacks_.emplace_back(id, std::move(on_change));
  return std::unique_ptr<Subscription>(new FakeSubscription(*this, id));
}

void FakeNetworkInterfaces::set_interfaces(std::vector<NetworkInterface> interfaces) {
  std::lock_guard lock(mutex_);
  interfaces_ = std::move(interfaces);
}
void FakeNetworkInterfaces::set_list_fails(bool fails) {
  std::lock_guard lock(mutex_);
  list_fails_ = fails;
}
void FakeNetworkInterfaces::set_subscribe_fails(bool fails) {
  std::lock_guard lock(mutex_);
  subscribe_fails_ = fails;
}
void FakeNetworkInterfaces::notify_change() {
  std::lock_guard lock(mutex_);
  // Callbacks run with the non-recursive mutex held, so a callback must not call list, subscribe
  // or the setters, or drop its subscription.
  for (auto& [id, callback] : callbacks_) callback();
}
int FakeNetworkInterfaces::live_subscriptions() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(callbacks_.size());
}
int FakeNetworkInterfaces::list_calls() const {
  std::lock_guard lock(mutex_);
  return list_calls_;
}

}  // namespace platform::fake
