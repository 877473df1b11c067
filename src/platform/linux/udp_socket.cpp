/*
 * Opens IPv4 datagram sockets in broadcast or multicast mode and wraps each so that a select-style
 * runtime can wait for it to become readable. open_udp_socket sets the options for the mode, binds
 * to every address on the port, and hands the descriptor to an asio socket inside a shared
 * SocketCore. LinuxUdpSocket owns that core and offers a Readable source over it, while receives,
 * sends and group changes go straight to the descriptor and never block. Readiness is checked with
 * a zero-timeout poll, and waiting uses a single asio async_wait whose completion wakes every
 * subscribed waiter.
 */
#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

namespace asio = boost::asio;
using runtime::Readiness;

// Reads errno into the system category, so it must run straight after the failing call, before
// anything else can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Takes address and port in host order and converts them to network order; address 0 is
// INADDR_ANY, which open_udp_socket uses for bind.
sockaddr_in to_sockaddr(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

// Join and leave build their request the same way, so a leave names exactly the membership its
// join made; all values come in host order.
ip_mreqn membership(std::uint32_t group, std::uint32_t index, std::uint32_t address) {
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_address.s_addr = htonl(address);
  request.imr_ifindex = static_cast<int>(index);
  return request;
}

// A non-blocking datagram socket whose readability is a select source: a
// look with poll(2), and one outstanding async_wait that wakes every waiter.
struct SocketCore : std::enable_shared_from_this<SocketCore> {
  explicit SocketCore(asio::ip::udp::socket s) : socket(std::move(s)) {}
  asio::ip::udp::socket socket;
  runtime::WaitList waiters;
  std::mutex mutex;
  // True while one async_wait is outstanding. It is guarded by mutex, so however many waiters
  // subscribe, at most one wait is posted.
  bool waiting = false;

  int fd() { return socket.native_handle(); }

  // A zero timeout never blocks. POLLERR counts as ready so that a pending socket error reaches
  // the next try_receive instead of being waited on; a failed poll reads as Pending.
  Readiness poll_ready() {
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR))) return Readiness::Ready;
    return Readiness::Pending;
  }

  // The waiter is added before the wait is armed, so a completion that follows at once still finds
  // and wakes it.
  runtime::Registration subscribe(const runtime::WaiterPtr& waiter) {
    auto registration = waiters.add(waiter);
    std::lock_guard lock(mutex);
    if (!waiting && socket.is_open()) {
      waiting = true;
      // The handler holds the core through shared_from_this, so the core outlives the
      // LinuxUdpSocket while the wait is pending. Its error is ignored: a wait cancelled by close
      // still wakes the waiters, and they re-poll.
      socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const boost::system::error_code&) {
        {
          // Cleared before the waiters are woken, so a waiter that subscribes again from its wake
          // posts a fresh wait rather than seeing the old one as still pending.
          std::lock_guard lock(self->mutex);
          self->waiting = false;
        }
        self->waiters.wake_all();
      });
    }
    return registration;
  }

  // Takes the same mutex as subscribe, so a close cannot slip between subscribe's is_open check
  // and its async_wait.
  void close() {
    std::lock_guard lock(mutex);
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

class Readable final : public runtime::SelectSource {
 public:
  explicit Readable(SocketCore& core) : core_(core) {}
  Readiness poll() override { return core_.poll_ready(); }
  runtime::Registration subscribe(const runtime::WaiterPtr& waiter) override { return core_.subscribe(waiter); }

 private:
  SocketCore& core_;
};

class LinuxUdpSocket final : public UdpSocket {
 public:
  // core_ is declared before readable_, so it is set by the time readable_ binds its reference to
  // *core_.
  LinuxUdpSocket(std::shared_ptr<SocketCore> core, UdpMode mode)
      : core_(std::move(core)), mode_(mode), readable_(*core_) {}
  // The core lives on while an async_wait holds it; closing ends that wait.
  ~LinuxUdpSocket() override { core_->close(); }

  runtime::SelectSource& readable() override { return readable_; }

  // Because of MSG_DONTWAIT, an empty queue returns EAGAIN as the error. Because of MSG_TRUNC, n
  // is the full datagram length, so n larger than buffer.size() means the datagram was cut. The
  // broadcast path reports interface 0, while multicast reads the arrival interface from
  // IP_PKTINFO.
  std::expected<UdpDatagram, std::error_code> try_receive(std::span<std::uint8_t> buffer) override {
    sockaddr_in from{};
    if (mode_ == UdpMode::Broadcast) {
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(core_->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) return std::unexpected(last_error());
      return UdpDatagram{static_cast<std::size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), 0};
    }
    iovec iov{buffer.data(), buffer.size()};
    // Sized for exactly one in_pktinfo message and aligned for the cmsghdr that heads it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(core_->fd(), &message, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return std::unexpected(last_error());
    std::uint32_t index = 0;
    // IP_PKTINFO arrives only on sockets where open_udp_socket enabled it; without it, index stays
    // 0.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out because CMSG_DATA need not be aligned for in_pktinfo.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        index = static_cast<std::uint32_t>(info.ipi_ifindex);
      }
    }
    return UdpDatagram{static_cast<std::size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), index};
  }

  // When the send buffer is full, the send fails with EAGAIN rather than waiting.
  std::error_code send_to(std::span<const std::uint8_t> payload, std::uint32_t address,
                          std::uint16_t port) override {
    const sockaddr_in sa = to_sockaddr(address, port);
    if (::sendto(core_->fd(), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
      return last_error();
    return {};
  }

  std::error_code join_group(std::uint32_t group, std::uint32_t interface_index,
                             std::uint32_t local_address) override {
    const ip_mreqn request = membership(group, interface_index, local_address);
    if (::setsockopt(core_->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) return last_error();
    return {};
  }

  std::error_code leave_group(std::uint32_t group, std::uint32_t interface_index,
                              std::uint32_t local_address) override {
    const ip_mreqn request = membership(group, interface_index, local_address);
    if (::setsockopt(core_->fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request) != 0)
      return last_error();
    return {};
  }

  // Chooses the outgoing interface by index alone, leaving the address zero.
  std::error_code set_multicast_interface(std::uint32_t interface_index) override {
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(interface_index);
    if (::setsockopt(core_->fd(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) return last_error();
    return {};
  }

  void close() override { core_->close(); }

 private:
  std::shared_ptr<SocketCore> core_;
  UdpMode mode_;
  Readable readable_;
};

}  // namespace

// The socket is made non-blocking and close-on-exec. Until assign succeeds, this function owns the
// descriptor, and every failing step closes it through fail_with.
std::expected<std::unique_ptr<UdpSocket>, std::error_code> open_udp_socket(runtime::Executor executor,
                                                                           std::uint16_t port, UdpMode mode) {
  const bool multicast = mode == UdpMode::Multicast;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  auto fail_with = [fd](std::error_code e) {
    ::close(fd);
    return std::unexpected(e);
  };
  const int one = 1;
  if (multicast) {
    // Set before bind, so that a system mDNS daemon and we share the port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      return fail_with(last_error());
  }
  const sockaddr_in any = to_sockaddr(0, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fail_with(last_error());
  // IP_PKTINFO lets try_receive report the arrival interface. Both TTLs are 255, and loopback is
  // on, so other listeners on this host receive what we send.
  if (multicast) {
    const int ttl = 255;
    const unsigned char multicast_ttl = 255, loop = 1;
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
  // If assign fails, asio has not taken the descriptor, so fail_with still closes it here.
  socket.assign(asio::ip::udp::v4(), fd, ec);
  if (ec) return fail_with(std::error_code(ec.value(), std::system_category()));
  // The core is shared so that a pending async_wait can keep it alive after the socket object is
  // gone.
  return std::make_unique<LinuxUdpSocket>(std::make_shared<SocketCore>(std::move(socket)), mode);
}

}  // namespace platform
