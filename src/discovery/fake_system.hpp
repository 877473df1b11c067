// A DiscoverySystem double: scripted interfaces, in-memory sockets whose
// datagrams the test delivers, a scripted mDNS responder, a manual clock and
// seeded randomness. Everything runs on one io_context thread. Only the
// discovery port and the mDNS port open; any other is refused.
#pragma once

#include <cstring>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/system.hpp"
#include "platform/fake/network_interfaces.hpp"
#include "runtime/clock.hpp"
#include "runtime/fake_clock.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace discovery::testing {

// A select source driven by hand.
class ManualSource final : public runtime::SelectSource {
 public:
  // Reports only the flag; setting the flag to false wakes no one.
  runtime::Readiness poll() override {
    return ready ? runtime::Readiness::Ready : runtime::Readiness::Pending;
  }
  runtime::Registration subscribe(const runtime::WaiterPtr& waiter) override {
    return waiters.add(waiter);
  }
  void set(bool r) {
    ready = r;
    // Each subscribed waiter is woken, but only when the source becomes ready.
    if (r) waiters.wake_all();
  }
  bool ready = false;
  runtime::WaitList waiters;
};

struct SentDatagram {
  std::string payload;
  Ipv4Address to;
  std::uint16_t port = 0;
};

// Shared by the test and the socket, so the test can still inspect sent datagrams and `closed`
// after the socket is destroyed.
struct FakeSocketState {
  struct Incoming {
    std::string payload;
    std::size_t length;
    Ipv4Address from;
    std::uint16_t port;
    std::error_code error;
  };
  std::deque<Incoming> incoming;
  ManualSource readable;
  std::vector<SentDatagram> sent;
  std::optional<runtime::Sender<SentDatagram>> sent_feed;
  bool closed = false;

  // Queues the datagram and marks the socket readable, waking its waiters.
  void deliver(std::string payload, const char* from, std::uint16_t port = DISCOVERY_PORT) {
    const std::size_t length = payload.size();
    incoming.push_back({std::move(payload), length, *Ipv4Address::parse(from), port, {}});
    readable.set(true);
  }
  // Queued in order with the datagrams; try_receive returns it when it reaches the front.
  void deliver_error(std::error_code error) {
    incoming.push_back({{}, 0, {}, 0, error});
    readable.set(true);
  }
};

class FakeDatagramSocket final : public DatagramSocket {
 public:
  explicit FakeDatagramSocket(std::shared_ptr<FakeSocketState> state) : state_(std::move(state)) {}
  ~FakeDatagramSocket() override { state_->closed = true; }
  runtime::SelectSource& readable() override { return state_->readable; }
  // An empty queue gives operation_would_block; otherwise it pops one entry and stays readable
  // only while entries remain.
  std::expected<Datagram, std::error_code> try_receive(std::span<std::uint8_t> buffer) override {
    if (state_->incoming.empty()) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    auto next = std::move(state_->incoming.front());
    state_->incoming.pop_front();
    state_->readable.ready = !state_->incoming.empty();
    if (next.error) return std::unexpected(next.error);
    // Like the kernel: the buffer gets what fits, the length is the full one.
    std::memcpy(buffer.data(), next.payload.data(), std::min(buffer.size(), next.payload.size()));
    return Datagram{next.length, next.from, next.port};
  }
  // Every datagram is kept in `sent`; the feed result is ignored, so a full feed drops its copy
  // while `sent` still records it, and sending always succeeds.
  std::error_code send_to(std::span<const std::uint8_t> payload, Ipv4Address to, std::uint16_t port) override {
    SentDatagram sent{std::string(payload.begin(), payload.end()), to, port};
    state_->sent.push_back(sent);
    if (state_->sent_feed) (void)state_->sent_feed->try_send(sent);
    return {};
  }

 private:
  std::shared_ptr<FakeSocketState> state_;
};

// Set by the test to script the responder and read back to check what discovery asked of it.
struct FakeResponderState {
  bool fail_start = false;
  bool confirm_shutdown = true;
  std::vector<Ipv4Address> enabled;
  bool disabled_all = false;
  std::optional<mdns::ServiceDescription> registered;
  std::optional<runtime::Sender<MonitorEvent>> monitor;
  std::optional<runtime::Sender<BrowseEvent>> browse;
  std::optional<runtime::Sender<int>> shutdown_status;  // kept open when not confirming
  int started = 0;
  int released = 0;
  int shutdowns = 0;
};

class FakeMdnsResponder final : public MdnsResponder {
 public:
  explicit FakeMdnsResponder(std::shared_ptr<FakeResponderState> s) : s_(std::move(s)) {}
  // Counts the release and drops the stored monitor and browse senders.
  ~FakeMdnsResponder() override {
    ++s_->released;
    s_->monitor.reset();
    s_->browse.reset();
  }
  // Each call replaces the stored sender, so only the latest receiver gets events.
  Result<runtime::Receiver<MonitorEvent>> monitor() override {
    auto [tx, rx] = runtime::channel<MonitorEvent>(16);
    s_->monitor.emplace(std::move(tx));
    return std::move(rx);
  }
  VoidResult disable_all_interfaces() override {
    s_->disabled_all = true;
    s_->enabled.clear();
    return {};
  }
  VoidResult enable_interface(Ipv4Address a) override {
    s_->enabled.push_back(a);
    return {};
  }
  VoidResult register_service(mdns::ServiceDescription d) override {
    s_->registered = std::move(d);
    return {};
  }
  Result<runtime::Receiver<BrowseEvent>> browse(std::string_view) override {
    auto [tx, rx] = runtime::channel<BrowseEvent>(256);
    s_->browse.emplace(std::move(tx));
    return std::move(rx);
  }
  // When confirming, status 0 is queued at once; otherwise the test holds the sender and decides
  // when to answer.
  Result<runtime::Receiver<int>> shutdown() override {
    ++s_->shutdowns;
    auto [tx, rx] = runtime::channel<int>(1);
    if (s_->confirm_shutdown)
      (void)tx.try_send(0);
    else
      s_->shutdown_status.emplace(std::move(tx));
    return std::move(rx);
  }

 private:
  std::shared_ptr<FakeResponderState> s_;
};

class FakeSystem final : public DiscoverySystem {
 public:
  // A fixed seed makes the random draws the same on every run.
  FakeSystem() : random_(runtime::seeded_random(42)) {}

  platform::NetworkInterfaces& interfaces() override { return interfaces_; }
  std::expected<std::unique_ptr<DatagramSocket>, std::error_code> open_udp(std::uint16_t port) override {
    // Counts every attempt, including refused ones.
    ++udp_opens;
    if (port != DISCOVERY_PORT) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (udp_bind_fails) return std::unexpected(std::make_error_code(std::errc::address_in_use));
    auto state = std::make_shared<FakeSocketState>();
    // The feed is copied when the socket opens, so setting sent_feed later affects only sockets
    // opened afterwards.
    if (sent_feed) state->sent_feed = *sent_feed;
    sockets.push_back(state);
    return std::make_unique<FakeDatagramSocket>(state);
  }
  Result<std::unique_ptr<MdnsResponder>> start_mdns(std::uint16_t port) override {
    // Counts the attempt before the port and fail_start checks.
    ++responder->started;
    if (port != mdns::kMdnsPort) return fail(UserErrorKind::Discovery);
    if (responder->fail_start) return fail(UserErrorKind::Discovery);
    return std::make_unique<FakeMdnsResponder>(responder);
  }
  runtime::Clock& clock() override { return clock_; }
  runtime::RandomSource& random() override { return *random_; }

  runtime::ManualClock& manual_clock() { return clock_; }

  platform::fake::FakeNetworkInterfaces interfaces_;
  bool udp_bind_fails = false;
  int udp_opens = 0;
  std::vector<std::shared_ptr<FakeSocketState>> sockets;
  std::optional<runtime::Sender<SentDatagram>> sent_feed;
  std::shared_ptr<FakeResponderState> responder = std::make_shared<FakeResponderState>();

 private:
  runtime::ManualClock clock_;
  std::unique_ptr<runtime::RandomSource> random_;
};

}  // namespace discovery::testing
