/*
 * Backs the discovery bundle with platform sockets, the real clock and OS randomness. The datagram
 * socket is a thin adapter over the platform broadcast socket. The mDNS responder keeps its
 * engine, interfaces and event senders in a shared State held by both the public object and a
 * spawned run coroutine. Public calls change the engine under the state's mutex and notify the
 * wake. The coroutine waits on stop, wake, socket readability and the engine's next deadline,
 * feeds datagrams into the engine, advances it and flushes its packets and events. Destroying the
 * responder cancels the stop token, which makes the coroutine send goodbyes and close the socket.
 */
#include "discovery/system.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/udp_socket.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace discovery {
namespace {

// Discovery's datagram socket on the platform's broadcast socket.
class SystemDatagramSocket final : public DatagramSocket {
 public:
  explicit SystemDatagramSocket(std::unique_ptr<platform::UdpSocket> socket) : socket_(std::move(socket)) {}

  runtime::SelectSource& readable() override { return socket_->readable(); }

  // The length is passed through unchanged, so it can be larger than the buffer when the datagram
  // did not fit.
  std::expected<Datagram, std::error_code> try_receive(std::span<std::uint8_t> buffer) override {
    auto datagram = socket_->try_receive(buffer);
    if (!datagram) return std::unexpected(datagram.error());
    return Datagram{datagram->length, Ipv4Address{datagram->source}, datagram->port};
  }

  std::error_code send_to(std::span<const std::uint8_t> payload, Ipv4Address to, std::uint16_t port) override {
    return socket_->send_to(payload, to.bits, port);
  }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
};

// Our responder: the engine driven by one socket on port 5353 and the clock.
class SystemMdnsResponder final : public MdnsResponder {
 public:
  // Shared by the responder object and its run coroutine, so the coroutine keeps it alive after
  // the object is gone. The mutex guards the engine, `enabled`, the three senders and
  // `shutdown_requested`.
  struct State {
    State(std::unique_ptr<platform::UdpSocket> s, runtime::Clock& c, runtime::RandomSource& r,
          platform::NetworkInterfaces& i)
        : socket(std::move(s)), clock(c), random(r), interfaces(i), engine(r) {}
    std::unique_ptr<platform::UdpSocket> socket;
    runtime::Clock& clock;
    runtime::RandomSource& random;
    platform::NetworkInterfaces& interfaces;
    std::mutex mutex;
    mdns::Engine engine;
    std::vector<mdns::Interface> enabled;
    std::optional<runtime::Sender<MonitorEvent>> monitor;
    std::optional<runtime::Sender<BrowseEvent>> browse;
    std::optional<runtime::Sender<int>> shutdown_status;
    bool shutdown_requested = false;
    runtime::Notify wake;
    runtime::CancellationToken stop;
  };

  SystemMdnsResponder(runtime::Executor executor, std::shared_ptr<State> state) : state_(std::move(state)) {
    runtime::spawn(executor, run(state_));
  }
  // Only signals the stop. The coroutine sees it on its next select, runs the engine's shutdown,
  // flushes and closes the socket.
  ~SystemMdnsResponder() override { state_->stop.cancel(); }

  // Replaces any earlier monitor sender, so only the latest receiver gets events, with up to 16
  // queued.
  Result<runtime::Receiver<MonitorEvent>> monitor() override {
    auto [tx, rx] = runtime::channel<MonitorEvent>(16);
    std::lock_guard lock(state_->mutex);
    state_->monitor.emplace(std::move(tx));
    return std::move(rx);
  }

  // Leaves the group for every enabled address, ignoring failures, then gives the engine an empty
  // interface list.
  VoidResult disable_all_interfaces() override {
    std::lock_guard lock(state_->mutex);
    for (const auto& interface : state_->enabled) {
      for (const auto& lan : interface.addresses)
        (void)state_->socket->leave_group(mdns::kMdnsGroup.bits, interface.index, lan.address.bits);
    }
    state_->enabled.clear();
    state_->engine.set_interfaces({});
    return {};
  }

  // Finds the platform interface that carries `address`, joins the mDNS group on it and records
  // the address with its netmask under that interface's index. A join result of address_in_use
  // counts as already joined. The interface list is read before the lock is taken. Fails when the
  // list can't be read or no interface has the address.
  VoidResult enable_interface(Ipv4Address address) override {
    auto interfaces = state_->interfaces.list();
    if (!interfaces) return fail(UserErrorKind::Discovery);
    for (const auto& interface : *interfaces) {
      for (const auto& entry : interface.ipv4) {
        if (entry.address != address.bits) continue;
        const auto joined = state_->socket->join_group(mdns::kMdnsGroup.bits, interface.index, address.bits);
        if (joined && joined != std::errc::address_in_use) return fail(UserErrorKind::Discovery);
        std::lock_guard lock(state_->mutex);
        auto it = std::ranges::find(state_->enabled, interface.index, &mdns::Interface::index);
        // A new index gets an empty entry, and later addresses on the same index are appended to
        // it.
        if (it == state_->enabled.end()) it = state_->enabled.insert(state_->enabled.end(), {interface.index, {}});
        it->addresses.push_back(LanAddress{address, netmask_from_prefix(entry.prefix_length)});
        // The engine always receives the whole enabled list, not only the change.
        state_->engine.set_interfaces(state_->enabled);
        return {};
      }
    }
    return fail(UserErrorKind::Discovery);
  }

  VoidResult register_service(mdns::ServiceDescription service) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->engine.register_service(std::move(service), state_->clock.now());
    }
    // Wakes the run loop, which then resets its deadline from the engine's new next_deadline.
    state_->wake.notify();
    return {};
  }

  // An unparseable type fails before anything changes. A second call replaces the browse sender,
  // so only the latest receiver (capacity 256) gets Resolved and Removed events.
  Result<runtime::Receiver<BrowseEvent>> browse(std::string_view service_type) override {
    auto type = dns::Name::from_text(service_type);
    if (!type) return fail(UserErrorKind::Discovery);
    auto [tx, rx] = runtime::channel<BrowseEvent>(256);
    {
      std::lock_guard lock(state_->mutex);
      state_->browse.emplace(std::move(tx));
      state_->engine.browse(*type, state_->clock.now());
    }
    state_->wake.notify();
    return std::move(rx);
  }

  // The run loop reads the flag after its next wake. Capacity 1 holds the single status.
  Result<runtime::Receiver<int>> shutdown() override {
    auto [tx, rx] = runtime::channel<int>(1);
    {
      std::lock_guard lock(state_->mutex);
      state_->shutdown_status.emplace(std::move(tx));
      state_->shutdown_requested = true;
    }
    state_->wake.notify();
    return std::move(rx);
  }

 private:
  // Sends what the engine produced and hands its events on. Holds the lock.
  static void flush(State& s) {
    for (auto& packet : s.engine.take_packets()) {
      mdns::Endpoint to{mdns::kMdnsGroup, mdns::kMdnsPort};
      if (packet.unicast) to = *packet.unicast;
      (void)s.socket->set_multicast_interface(packet.interface_index);
      (void)s.socket->send_to(packet.bytes, to.address.bits, to.port);
    }
    // try_send drops an event when no receiver was asked for or its channel is full.
    // ShutdownComplete becomes status 0.
    for (auto& event : s.engine.take_events()) {
      if (std::holds_alternative<mdns::ServiceAnnounced>(event)) {
        if (s.monitor) (void)s.monitor->try_send(MonitorEvent{MonitorEvent::Kind::ServiceAnnounced});
      } else if (std::holds_alternative<mdns::ResponderError>(event)) {
        if (s.monitor) (void)s.monitor->try_send(MonitorEvent{MonitorEvent::Kind::Error});
      } else if (auto* resolved = std::get_if<mdns::ServiceResolved>(&event)) {
        if (s.browse) (void)s.browse->try_send(BrowseEvent{BrowseEvent::Kind::Resolved, std::move(*resolved), {}});
      } else if (auto* removed = std::get_if<mdns::ServiceRemoved>(&event)) {
        if (s.browse) (void)s.browse->try_send(BrowseEvent{BrowseEvent::Kind::Removed, {}, removed->full_name});
      } else if (std::holds_alternative<mdns::ShutdownComplete>(event)) {
        if (s.shutdown_status) (void)s.shutdown_status->try_send(0);
      }
    }
  }

  // Takes at most 64 datagrams per wake, which bounds the time spent under the lock. Any left over
  // keep the socket readable for the next select.
  static void receive_all(State& s) {
    // One byte over the limit, so an oversized datagram shows a length above kMaxMessageSize.
    std::array<std::uint8_t, dns::kMaxMessageSize + 1> buffer;
    for (int i = 0; i < 64; ++i) {
      const auto datagram = s.socket->try_receive(buffer);
      if (!datagram) return;
      // For example, a datagram of kMaxMessageSize + 1 or more bytes is skipped. It does not end
      // the drain.
      if (datagram->length > dns::kMaxMessageSize) continue;  // also what did not fit the buffer
      s.engine.receive(std::span<const std::uint8_t>(buffer.data(), datagram->length),
                       mdns::Endpoint{Ipv4Address{datagram->source}, datagram->port}, datagram->interface_index,
                       s.clock.now());
    }
  }

  static runtime::Task<void> run(std::shared_ptr<State> s) {
    runtime::SelectSource& readable = s->socket->readable();
    // Reset on every pass from the engine. With no engine deadline, one 24 hours ahead keeps the
    // select bounded.
    runtime::Deadline deadline(s->clock, s->clock.now());
    while (true) {
      {
        std::lock_guard lock(s->mutex);
        const auto next = s->engine.next_deadline();
        deadline.reset(next ? *next : s->clock.now() + std::chrono::hours(24));
      }
      // Indices are 0 stop, 1 wake, 2 readable, 3 deadline. A deadline wakeup (3) just falls
      // through to advance.
      const std::size_t ready = co_await runtime::select(s->random, s->stop, s->wake, readable, deadline);
      std::lock_guard lock(s->mutex);
      const auto now = s->clock.now();
      // Cancelling the stop token and a requested shutdown both take this path, and the loop ends
      // after one flush.
      if (ready == 0 || s->shutdown_requested) {
        s->engine.shutdown(now);  // goodbyes for what was announced
        flush(*s);
        break;
      }
      if (ready == 1) s->wake.try_take();
      if (ready == 2) receive_all(*s);
      s->engine.advance(now);
      flush(*s);
    }
    // After the loop the senders are dropped and the socket is closed, still under the lock.
    std::lock_guard lock(s->mutex);
    s->monitor.reset();
    s->browse.reset();
    s->shutdown_status.reset();
    s->socket->close();
  }

  std::shared_ptr<State> state_;
};

class SystemDiscovery final : public DiscoverySystem {
 public:
  explicit SystemDiscovery(runtime::Executor executor)
      : executor_(std::move(executor)), interfaces_(platform::make_system_network_interfaces()) {}

  platform::NetworkInterfaces& interfaces() override { return *interfaces_; }

  // Broadcast mode for the UDP discovery socket. Errors keep their error code.
  std::expected<std::unique_ptr<DatagramSocket>, std::error_code> open_udp(std::uint16_t port) override {
    auto socket = platform::open_udp_socket(executor_, port, platform::UdpMode::Broadcast);
    if (!socket) return std::unexpected(socket.error());
    return std::make_unique<SystemDatagramSocket>(std::move(*socket));
  }

  Result<std::unique_ptr<MdnsResponder>> start_mdns(std::uint16_t port) override {
    // Multicast mode for the responder. Any open failure becomes a Discovery error without the
    // error code.
    auto socket = platform::open_udp_socket(executor_, port, platform::UdpMode::Multicast);
    if (!socket) return fail(UserErrorKind::Discovery);
    auto state = std::make_shared<SystemMdnsResponder::State>(std::move(*socket), clock(), random(), *interfaces_);
    return std::make_unique<SystemMdnsResponder>(executor_, std::move(state));
  }

  runtime::Clock& clock() override { return runtime::real_clock(); }
  runtime::RandomSource& random() override { return runtime::os_random(); }

 private:
  runtime::Executor executor_;
  std::unique_ptr<platform::NetworkInterfaces> interfaces_;
};

}  // namespace

std::shared_ptr<DiscoverySystem> make_system_discovery(runtime::Executor executor) {
  return std::make_shared<SystemDiscovery>(std::move(executor));
}

}  // namespace discovery
