/*
 * Linux version of the same bundle, built on POSIX sockets, with Boost.Asio used only to wait for
 * readability. SocketCore owns a non-blocking socket and turns readability into a select source:
 * an immediate poll(2) check plus at most one outstanding async_wait whose completion wakes every
 * registered waiter. open_socket configures either a broadcast socket or an mDNS socket with a
 * shared port, packet info, TTL 255 and multicast loopback, then hands the fd to Asio. The
 * responder follows the portable one: a shared State and a run coroutine that selects over stop,
 * wake, readability and the engine deadline. Group membership and the outgoing interface are set
 * through setsockopt, and recvmsg reports each datagram's arriving interface.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <array>
#include <cstring>
#include <mutex>

#include "discovery/system.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace discovery {
namespace {

namespace asio = boost::asio;
using runtime::detail::Readiness;

// Reads errno, so it must run right after the failing call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Address bits and port come in host order and are stored in network order.
sockaddr_in to_sockaddr(Ipv4Address address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.bits);
  return sa;
}

// A non-blocking datagram socket whose readability is a select source: a
// look with poll(2), and one outstanding async_wait that wakes every waiter.
struct SocketCore : std::enable_shared_from_this<SocketCore> {
  explicit SocketCore(asio::ip::udp::socket s) : socket(std::move(s)) {}
  asio::ip::udp::socket socket;
  runtime::detail::WaitList waiters;
  std::mutex mutex;
  bool waiting = false;

  int fd() { return socket.native_handle(); }

  // A zero timeout only looks and never blocks. POLLERR also counts as ready, so a pending socket
  // error is picked up by the next receive.
  Readiness poll_ready() {
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR))) return Readiness::Ready;
    return Readiness::Pending;
  }

  // The waiter is added before the wait is armed, so a completion that runs right after still
  // wakes it. The `waiting` flag, read and set under the mutex, keeps one async_wait at most, and
  // a closed socket gets no new wait.
  runtime::detail::Registration subscribe(const runtime::detail::WaiterPtr& waiter) {
    auto registration = waiters.add(waiter);
    std::lock_guard lock(mutex);
    if (!waiting && socket.is_open()) {
      waiting = true;
      // Capturing shared_from_this keeps the core alive until the handler runs, even after every
      // owner has dropped it. The handler wakes all waiters on any outcome, including the abort
      // that closing the socket causes. It clears `waiting` first so the next subscribe can arm a
      // new wait.
      socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const boost::system::error_code&) {
        {
          std::lock_guard lock(self->mutex);
          self->waiting = false;
        }
        self->waiters.wake_all();
      });
    }
    return registration;
  }

  // Closing under the mutex keeps it from racing subscribe's is_open check and async_wait.
  void close() {
    std::lock_guard lock(mutex);
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

// Borrows the core, so the core must outlive this source.
class Readable final : public runtime::detail::SelectSource {
 public:
  explicit Readable(SocketCore& core) : core_(core) {}
  Readiness poll() override { return core_.poll_ready(); }
  runtime::detail::Registration subscribe(const runtime::detail::WaiterPtr& waiter) override {
    return core_.subscribe(waiter);
  }

 private:
  SocketCore& core_;
};

std::expected<std::shared_ptr<SocketCore>, std::error_code> open_socket(runtime::Executor executor,
                                                                        std::uint16_t port, bool mdns) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  auto fail_with = [fd](std::error_code e) {
    ::close(fd);
    return std::unexpected(e);
  };
  const int one = 1;
  if (mdns) {
    // Set before bind, so that a system mDNS daemon and we share the port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      return fail_with(last_error());
  }
  // Address 0 binds to every local IPv4 address.
  const sockaddr_in any = to_sockaddr(Ipv4Address{0}, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fail_with(last_error());
  if (mdns) {
    // Outgoing unicast and multicast TTL are both 255. With loopback on, multicast this socket
    // sends is also delivered to listeners on the same host.
    const int ttl = 255;
    const unsigned char multicast_ttl = 255, loop = 1;
    // IP_PKTINFO makes recvmsg attach the arriving interface index, which receive_all reads.
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &multicast_ttl, sizeof multicast_ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
      return fail_with(last_error());
  } else if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return fail_with(last_error());
  }
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  // Once assign succeeds the Asio socket owns the fd. On failure the fd is still ours and
  // fail_with closes it.
  socket.assign(asio::ip::udp::v4(), fd, ec);
  // The Boost error value is carried over into std::error_code under the system category.
  if (ec) return fail_with(std::error_code(ec.value(), std::system_category()));
  return std::make_shared<SocketCore>(std::move(socket));
}

class SystemDatagramSocket final : public DatagramSocket {
 public:
  explicit SystemDatagramSocket(std::shared_ptr<SocketCore> core) : core_(std::move(core)), readable_(*core_) {}
  // Closing cancels a pending async_wait, whose handler still holds its own reference to the core.
  ~SystemDatagramSocket() override { core_->close(); }

  runtime::detail::SelectSource& readable() override { return readable_; }

  std::expected<Datagram, std::error_code> try_receive(std::span<std::uint8_t> buffer) override {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's full length even when the buffer was smaller,
    // as Datagram::length says. Only buffer.size() bytes were written. A negative result,
    // including would-block when none waits, is returned as errno.
    const ssize_t n = ::recvfrom(core_->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return std::unexpected(last_error());
    return Datagram{static_cast<std::size_t>(n), Ipv4Address{ntohl(from.sin_addr.s_addr)}, ntohs(from.sin_port)};
  }

  std::error_code send_to(std::span<const std::uint8_t> payload, Ipv4Address to, std::uint16_t port) override {
    const sockaddr_in sa = to_sockaddr(to, port);
    // Non-blocking, so a full send buffer comes back as an error code instead of waiting.
    // MSG_NOSIGNAL keeps a send failure from raising a signal.
    if (::sendto(core_->fd(), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
      return last_error();
    return {};
  }

 private:
  std::shared_ptr<SocketCore> core_;
  Readable readable_;
};

// Our responder: the engine driven by one socket on port 5353 and the clock.
class SystemMdnsResponder final : public MdnsResponder {
 public:
  // Shared by the responder object and its run coroutine, which keeps it alive after the object is
  // destroyed. The mutex guards the engine, `enabled`, the senders and `shutdown_requested`.
  struct State {
    State(std::shared_ptr<SocketCore> s, runtime::Clock& c, runtime::RandomSource& r,
          platform::NetworkInterfaces& i)
        : socket(std::move(s)), clock(c), random(r), interfaces(i), engine(r) {}
    std::shared_ptr<SocketCore> socket;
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
  // Only cancels the stop token. The coroutine then shuts the engine down, flushes goodbyes and
  // closes the socket.
  ~SystemMdnsResponder() override { state_->stop.cancel(); }

  Result<runtime::Receiver<MonitorEvent>> monitor() override {
    auto [tx, rx] = runtime::channel<MonitorEvent>(16);
    std::lock_guard lock(state_->mutex);
    state_->monitor.emplace(std::move(tx));
    return std::move(rx);
  }

  // Drops the group membership of each enabled address, ignoring the results, then clears the list
  // and gives the engine no interfaces.
  VoidResult disable_all_interfaces() override {
    std::lock_guard lock(state_->mutex);
    for (const auto& interface : state_->enabled) {
      for (const auto& lan : interface.addresses) {
        ip_mreqn request = membership(interface.index, lan.address);
        ::setsockopt(state_->socket->fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
      }
    }
    state_->enabled.clear();
    state_->engine.set_interfaces({});
    return {};
  }

  // Matches `address` against the interfaces' IPv4 entries, joins the group on that interface and
  // records the address with its netmask. EADDRINUSE from IP_ADD_MEMBERSHIP means this socket
  // already joined there and counts as success. The list is read before locking. Fails when it
  // can't be read or no interface has the address.
  VoidResult enable_interface(Ipv4Address address) override {
    auto interfaces = state_->interfaces.list();
    if (!interfaces) return fail(UserErrorKind::Discovery);
    for (const auto& interface : *interfaces) {
      for (const auto& entry : interface.ipv4) {
        if (entry.address != address.bits) continue;
        ip_mreqn request = membership(interface.index, address);
        if (::setsockopt(state_->socket->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0 &&
            errno != EADDRINUSE)
          return fail(UserErrorKind::Discovery);
        std::lock_guard lock(state_->mutex);
        auto it = std::ranges::find(state_->enabled, interface.index, &mdns::Interface::index);
        // The first address on an index creates its entry, and later ones are appended.
        if (it == state_->enabled.end()) it = state_->enabled.insert(state_->enabled.end(), {interface.index, {}});
        it->addresses.push_back(LanAddress{address, netmask_from_prefix(entry.prefix_length)});
        // The engine receives the complete enabled list each time.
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
    // Wakes the run loop so it resets its deadline from the engine.
    state_->wake.notify();
    return {};
  }

  // Parsing fails before any state changes. A later call replaces the sender, so events go only to
  // the newest receiver, with up to 256 queued.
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

  // Sets the flag the run loop checks after its next wake. The one-slot channel carries the single
  // status.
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
  // Builds a membership request for the mDNS group from the local address and the interface index.
  static ip_mreqn membership(std::uint32_t index, Ipv4Address address) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = htonl(mdns::kMdnsGroup.bits);
    request.imr_address.s_addr = htonl(address.bits);
    request.imr_ifindex = static_cast<int>(index);
    return request;
  }

  // Sends what the engine produced and hands its events on. Holds the lock.
  static void flush(State& s) {
    // Packets go to the group on 5353 unless the engine gave a unicast endpoint.
    for (auto& packet : s.engine.take_packets()) {
      sockaddr_in to = to_sockaddr(mdns::kMdnsGroup, mdns::kMdnsPort);
      if (packet.unicast) {
        to = to_sockaddr(packet.unicast->address, packet.unicast->port);
      }
      // Only the interface index is set, with the local address left zero, so IP_MULTICAST_IF
      // picks the outgoing interface by index. Results of setsockopt and sendto are ignored, and a
      // failed send is simply dropped.
      ip_mreqn out{};
      out.imr_ifindex = static_cast<int>(packet.interface_index);
      ::setsockopt(s.socket->fd(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
      ::sendto(s.socket->fd(), packet.bytes.data(), packet.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // try_send drops events with no receiver or a full channel. ShutdownComplete is reported as
    // status 0.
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

  // Takes up to 64 datagrams per wake so one wake holds the lock for bounded time. Any left over
  // keep the socket readable.
  static void receive_all(State& s) {
    std::array<std::uint8_t, dns::kMaxMessageSize + 1> buffer;
    for (int i = 0; i < 64; ++i) {
      sockaddr_in from{};
      iovec iov{buffer.data(), buffer.size()};
      // Room for one in_pktinfo control message, aligned for cmsghdr.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      // Without MSG_TRUNC in the call flags, n is the number of bytes copied and truncation shows
      // in msg_flags. A negative result, including would-block, ends the drain.
      const ssize_t n = ::recvmsg(s.socket->fd(), &message, MSG_DONTWAIT);
      if (n < 0) return;
      // The buffer is one byte over the limit. A datagram of exactly kMaxMessageSize + 1 bytes
      // fits unflagged, but n exceeds the limit. Longer ones set MSG_TRUNC. Both are skipped.
      if (static_cast<std::size_t>(n) > dns::kMaxMessageSize || (message.msg_flags & MSG_TRUNC)) continue;
      // Stays 0 when no packet-info message arrived.
      std::uint32_t index = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          // Copied out because CMSG_DATA need not be aligned for in_pktinfo.
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = static_cast<std::uint32_t>(info.ipi_ifindex);
        }
      }
      s.engine.receive(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                       mdns::Endpoint{Ipv4Address{ntohl(from.sin_addr.s_addr)}, ntohs(from.sin_port)}, index,
                       s.clock.now());
    }
  }

  static runtime::Task<void> run(std::shared_ptr<State> s) {
    // A local source over the core, which `s` keeps alive for the whole coroutine.
    Readable readable(*s->socket);
    runtime::Deadline deadline(s->clock, s->clock.now());
    while (true) {
      {
        std::lock_guard lock(s->mutex);
        const auto next = s->engine.next_deadline();
        // With no engine deadline, one 24 hours ahead keeps the select bounded.
        deadline.reset(next ? *next : s->clock.now() + std::chrono::hours(24));
      }
      // Indices are 0 stop, 1 wake, 2 readable, 3 deadline. A deadline result falls through to
      // advance.
      const std::size_t ready = co_await runtime::select(s->random, s->stop, s->wake, readable, deadline);
      std::lock_guard lock(s->mutex);
      const auto now = s->clock.now();
      // Stop and a requested shutdown share this path, and the loop ends after one flush.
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
    // Senders are dropped and the socket closed under the lock once the loop has ended.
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

  std::expected<std::unique_ptr<DatagramSocket>, std::error_code> open_udp(std::uint16_t port) override {
    // A broadcast socket, with errors keeping their error code.
    auto core = open_socket(executor_, port, false);
    if (!core) return std::unexpected(core.error());
    return std::make_unique<SystemDatagramSocket>(std::move(*core));
  }

  Result<std::unique_ptr<MdnsResponder>> start_mdns(std::uint16_t port) override {
    // An mDNS socket. Any failure becomes a Discovery error, and the error code is lost.
    auto core = open_socket(executor_, port, true);
    if (!core) return fail(UserErrorKind::Discovery);
    auto state = std::make_shared<SystemMdnsResponder::State>(std::move(*core), clock(), random(), *interfaces_);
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
