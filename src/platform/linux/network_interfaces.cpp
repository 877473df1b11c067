/*
 * Turns NETLINK_ROUTE messages into NetworkInterface records and reports changes to them.
 * read_interfaces takes a full picture with two dumps: links first, then IPv4 addresses matched to
 * links by index. It retries when the kernel marks a dump as interrupted. A subscription joins the
 * link and IPv4-address groups and keeps a ChangeFilter primed by such a dump. On its own thread
 * it drains each burst of messages through the filter and calls on_change at most once per burst.
 * An eventfd wakes that thread to stop, and the destructor joins it.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/failure.hpp"
#include "platform/linux/netlink_messages.hpp"
#include "platform/network_interfaces.hpp"

namespace platform {
namespace netlink {
namespace {

// Walks the rtattr list in `attributes`, calling visit(type, data).
template <class Visit>
void for_each_attribute(std::span<const std::uint8_t> attributes, Visit&& visit) {
  std::size_t offset = 0;
  // The same bounded walk as for_each_message, here over rtattr headers. A bad rta_len or padding
  // past the end stops it quietly, and attributes already visited keep their effect.
  while (attributes.size() - offset >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, attributes.data() + offset, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > attributes.size() - offset) return;
    // NLA_TYPE_MASK strips the nested and byte-order flag bits, so a nested attribute still
    // matches its plain type constant.
    visit(attribute.rta_type & NLA_TYPE_MASK,
          attributes.subspan(offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
    const std::size_t step = RTA_ALIGN(attribute.rta_len);
    if (step > attributes.size() - offset) return;
    offset += step;
  }
}

// Reads up to the first NUL, or the whole data when there is none, so a name sent without its
// terminator is still taken in full.
std::string attribute_text(std::span<const std::uint8_t> data) {
  std::size_t length = 0;
  while (length < data.size() && data[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(data.data()), length);
}

}  // namespace

// Index, hardware type and raw flags come from the fixed ifinfomsg; name, operational state, kind
// and the wireless marker come from its attributes. A payload shorter than the aligned header
// gives nothing, and a missing attribute leaves its field as constructed.
std::optional<LinkMessage> parse_link(std::span<const std::uint8_t> payload) {
  if (payload.size() < NLMSG_ALIGN(sizeof(ifinfomsg))) return std::nullopt;
  ifinfomsg info;
  std::memcpy(&info, payload.data(), sizeof info);
  LinkMessage message;
  message.link.index = static_cast<std::uint32_t>(info.ifi_index);
  message.link.hardware_type = info.ifi_type;
  message.link.flags = info.ifi_flags;
  for_each_attribute(payload.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](unsigned type, auto data) {
    switch (type) {
      case IFLA_IFNAME: message.link.name = attribute_text(data); break;
      case IFLA_OPERSTATE:
        // Only the kernel's operational states 0 to 6 are cast; an empty or larger value leaves
        // oper_state as constructed.
        if (!data.empty() && data[0] <= 6) message.link.oper_state = static_cast<OperState>(data[0]);
        break;
      // Any IFLA_WIRELESS marks the whole message, whatever else it carries; ChangeFilter ignores
      // such messages for links it already knows.
      case IFLA_WIRELESS: message.wireless_only = true; break;
      case IFLA_LINKINFO:
        // IFLA_LINKINFO holds its own attribute list, and only IFLA_INFO_KIND, the kind name such
        // as bridge or vlan, is kept from it.
        for_each_attribute(data, [&](unsigned inner, auto inner_data) {
          if (inner == IFLA_INFO_KIND) message.link.kind = attribute_text(inner_data);
        });
        break;
      default: break;
    }
  });
  return message;
}

std::optional<AddressMessage> parse_address(std::span<const std::uint8_t> payload) {
  if (payload.size() < NLMSG_ALIGN(sizeof(ifaddrmsg))) return std::nullopt;
  ifaddrmsg info;
  std::memcpy(&info, payload.data(), sizeof info);
  // Other families and prefix lengths over 32 give nothing, so the filter and the interface list
  // only ever hold IPv4 prefixes from 0 to 32.
  if (info.ifa_family != AF_INET || info.ifa_prefixlen > 32) return std::nullopt;
  AddressMessage message;
  message.index = info.ifa_index;
  message.address.prefix_length = info.ifa_prefixlen;
  std::optional<std::uint32_t> local, address;
  for_each_attribute(payload.subspan(NLMSG_ALIGN(sizeof(ifaddrmsg))), [&](unsigned type, auto data) {
    if ((type == IFA_LOCAL || type == IFA_ADDRESS) && data.size() == 4) {
      // Network byte order to a host integer: the bytes 192, 168, 1, 10 give 0xC0A8010A. An
      // attribute of any other length is skipped.
      const std::uint32_t value = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                  (std::uint32_t{data[2]} << 8) | data[3];
      (type == IFA_LOCAL ? local : address) = value;
    }
  });
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on
  // point-to-point links and equal to it elsewhere.
  if (local)
    message.address.address = *local;
  else if (address)
    message.address.address = *address;
  else
    return std::nullopt;
  return message;
}

// Flags are cut down to the same three bits that link_added_or_changed compares, so a dump and a
// later message agree on what unchanged means.
void ChangeFilter::reset(std::span<const NetworkInterface> interfaces) {
  links_.clear();
  addresses_.clear();
  for (const auto& link : interfaces) {
    links_[link.index] = LinkState{link.flags & (kFlagUp | kFlagRunning | kFlagLowerUp), link.oper_state};
    for (const auto& a : link.ipv4) addresses_.emplace(link.index, a.address, a.prefix_length);
  }
}

// Only the up, running and lower-up flags and the operational state count. For example, a known
// link whose flags change only in some other bit compares equal and gives false.
bool ChangeFilter::link_added_or_changed(const LinkMessage& message) {
  const LinkState state{message.link.flags & (kFlagUp | kFlagRunning | kFlagLowerUp), message.link.oper_state};
  auto it = links_.find(message.link.index);
  // An unknown index is always a change, even when the message is wireless-only.
  if (it == links_.end()) {
    links_.emplace(message.link.index, state);
    return true;
  }
  if (message.wireless_only || it->second == state) return false;
  it->second = state;
  return true;
}

// The link's addresses go with it, so when it returns, its addresses count as new again. The
// result is true only for an index that was known.
bool ChangeFilter::link_removed(std::uint32_t index) {
  std::erase_if(addresses_, [&](const auto& a) { return std::get<0>(a) == index; });
  return links_.erase(index) > 0;
}

// The set is keyed on index, address and prefix: a repeated RTM_NEWADDR for an address already
// held gives false, while the same address with another prefix is a separate entry.
bool ChangeFilter::address_added(const AddressMessage& m) {
  return addresses_.emplace(m.index, m.address.address, m.address.prefix_length).second;
}

// False for an unknown triple, for example after link_removed already dropped the link's
// addresses.
bool ChangeFilter::address_removed(const AddressMessage& m) {
  return addresses_.erase({m.index, m.address.address, m.address.prefix_length}) > 0;
}

}  // namespace netlink

namespace {

constexpr std::string_view kLogTarget = "gromwellcap_sorn::discovery";

// Owns one descriptor and closes it on reset or destruction. A move hands it over and leaves -1
// behind; the self-move check keeps an Fd moved onto itself from closing its own descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// groups is 0 for the dump sockets and the multicast group bits for the subscription. nl_pid stays
// 0, so the kernel picks the port. Any failure returns an empty Fd.
Fd open_route_socket(std::uint32_t groups) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Fd();
  return fd;
}

// One dump request (RTM_GETLINK or RTM_GETADDR) answered in full. False when
// the socket fails or the kernel interrupts the dump.
template <class Visit>
bool dump(int fd, std::uint16_t type, std::uint32_t sequence, bool& interrupted, Visit&& visit) {
  // The request is an nlmsghdr followed by the rtgenmsg whose family the kernel filters the dump
  // by.
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  // AF_INET limits the address dump to IPv4; links are asked for without a family filter.
  request.body.rtgen_family = type == RTM_GETADDR ? AF_INET : AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  // One recv returns one datagram, which may hold many dump messages; the loop reads until this
  // sequence's NLMSG_DONE.
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bool done = false, failed = false;
    const bool well_formed = netlink::for_each_message(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
        [&](const nlmsghdr& header, std::span<const std::uint8_t> payload) {
          // Messages for another sequence, such as the answer to an earlier request on the socket,
          // are passed over without ending the walk.
          if (header.nlmsg_seq != sequence) return true;
          // An interrupted dump is still read to its end, because the caller decides whether to
          // redo it.
          if (header.nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
          if (header.nlmsg_type == NLMSG_DONE) {
            done = true;
            return false;
          }
          // An NLMSG_ERROR answering this request ends the dump as failed.
          if (header.nlmsg_type == NLMSG_ERROR) {
            failed = true;
            return false;
          }
          visit(header.nlmsg_type, payload);
          return true;
        });
    // A malformed datagram fails the whole dump, as an error reply does. Otherwise the loop reads
    // again until NLMSG_DONE arrives.
    if (!well_formed || failed) return false;
    if (done) return true;
  }
}

// Each attempt opens a fresh socket and dumps links and then addresses. An address whose index
// matches no dumped link is dropped.
Result<std::vector<NetworkInterface>> read_interfaces() {
  // Shared by every call on every thread, including the subscription thread's re-reads, so each
  // request gets its own sequence number.
  static std::atomic<std::uint32_t> next_sequence{1};
  // Up to five tries while the kernel keeps marking a dump as interrupted; after that the read
  // gives up with a Discovery failure.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Fd fd = open_route_socket(0);
    if (!fd) return os_failure(kLogTarget, "netlink socket", errno, UserErrorKind::Discovery);
    // Set by either dump, so an interruption in the link dump or the address dump repeats both.
    bool interrupted = false;
    std::vector<NetworkInterface> interfaces;
    const bool links_ok = dump(fd.get(), RTM_GETLINK, next_sequence++, interrupted, [&](std::uint16_t type, auto payload) {
      if (type != RTM_NEWLINK) return;
      if (auto message = netlink::parse_link(payload)) interfaces.push_back(std::move(message->link));
    });
    if (!links_ok) return os_failure(kLogTarget, "netlink link dump", errno, UserErrorKind::Discovery);
    const bool addresses_ok = dump(fd.get(), RTM_GETADDR, next_sequence++, interrupted, [&](std::uint16_t type, auto payload) {
      if (type != RTM_NEWADDR) return;
      auto message = netlink::parse_address(payload);
      if (!message) return;
      for (auto& link : interfaces)
        if (link.index == message->index) link.ipv4.push_back(message->address);
    });
    if (!addresses_ok) return os_failure(kLogTarget, "netlink address dump", errno, UserErrorKind::Discovery);
    if (!interrupted) return interfaces;
  }
  logging::info(kLogTarget, "The interface list kept changing while it was read");
  return fail(UserErrorKind::Discovery);
}

// Owns the group socket, the stop eventfd, the filter and the thread that reads them.
class NetlinkSubscription final : public NetworkInterfaces::Subscription {
 public:
  // The socket joins the groups before the initial dump, and the thread starts last. Any failure
  // before that returns with no thread running.
  static Result<std::unique_ptr<NetlinkSubscription>> open(std::function<void()> on_change) {
    auto self = std::unique_ptr<NetlinkSubscription>(new NetlinkSubscription(std::move(on_change)));
    self->socket_ = open_route_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR);
    self->stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!self->socket_ || !self->stop_)
      return os_failure(kLogTarget, "netlink subscription", errno, UserErrorKind::Discovery);
    // Non-blocking, so the drain loop in run ends at EAGAIN instead of waiting for the next
    // message.
    const int flags = ::fcntl(self->socket_.get(), F_GETFL);
    ::fcntl(self->socket_.get(), F_SETFL, flags | O_NONBLOCK);
    // A 1 MiB receive buffer makes ENOBUFS less likely during bursts; the kernel may grant less,
    // and the result is not checked.
    int size = 1 << 20;
    ::setsockopt(self->socket_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The state to compare changes with is read after the group is joined, so
    // nothing that happens in between is missed (at worst it wakes once more).
    auto initial = read_interfaces();
    if (!initial) return fail(UserErrorKind::Discovery);
    self->filter_.reset(*initial);
    try {
      // The thread keeps a raw pointer. That is sound only because the destructor joins it before
      // any member goes.
      self->thread_ = std::thread([raw = self.get()] { raw->run(); });
    } catch (const std::system_error& e) {
      return os_failure(kLogTarget, "thread", e.code().value(), UserErrorKind::Discovery);
    }
    return self;
  }

  // Writing 1 to the eventfd makes it readable, so the poll in run wakes and returns. The join
  // then waits for any on_change_ call in progress.
  ~NetlinkSubscription() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

 private:
  explicit NetlinkSubscription(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

  // Each wake drains the socket completely, so a burst of messages leads to a single on_change_
  // call.
  void run() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (true) {
      std::array<pollfd, 2> fds{pollfd{socket_.get(), POLLIN, 0}, pollfd{stop_.get(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A stop is honoured before any pending messages are read.
      if (fds[1].revents) return;
      bool changed = false;
      // Reads until the socket is empty. changed collects whether any message in the burst was a
      // real change.
      while (true) {
        const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          // ENOBUFS means the kernel dropped messages. If the fresh dump fails, the filter keeps
          // its old picture, but the change is still reported.
          if (errno == ENOBUFS) {
            // Messages were lost: read the state again and count it as a change.
            if (auto fresh = read_interfaces()) filter_.reset(*fresh);
            changed = true;
            continue;
          }
          break;  // EAGAIN: drained
        }
        netlink::for_each_message(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                                  [&](const nlmsghdr& header, std::span<const std::uint8_t> payload) {
                                    changed |= consider(header.nlmsg_type, payload);
                                    return true;
                                  });
      }
      // Runs on this thread, not the caller's, and never while the destructor's join has already
      // returned.
      if (changed) on_change_();
    }
  }

  // Parses by message type and asks the filter. A payload that fails to parse, or a type other
  // than these four, counts as no change.
  bool consider(std::uint16_t type, std::span<const std::uint8_t> payload) {
    switch (type) {
      case RTM_NEWLINK:
        if (auto m = netlink::parse_link(payload)) return filter_.link_added_or_changed(*m);
        return false;
      case RTM_DELLINK:
        // Only the index of a removed link is used.
        if (auto m = netlink::parse_link(payload)) return filter_.link_removed(m->link.index);
        return false;
      case RTM_NEWADDR:
        if (auto m = netlink::parse_address(payload)) return filter_.address_added(*m);
        return false;
      case RTM_DELADDR:
        if (auto m = netlink::parse_address(payload)) return filter_.address_removed(*m);
        return false;
      default: return false;
    }
  }

  std::function<void()> on_change_;
  Fd socket_;
  Fd stop_;
  // Used only by open before the thread starts, and by run afterwards, so it needs no lock.
  netlink::ChangeFilter filter_;
  std::thread thread_;
};

// list runs a complete read on each call; subscribe returns a running subscription whose
// destruction stops its thread.
class SystemNetworkInterfaces final : public NetworkInterfaces {
 public:
  Result<std::vector<NetworkInterface>> list() override { return read_interfaces(); }
  Result<std::unique_ptr<Subscription>> subscribe(std::function<void()> on_change) override {
    auto subscription = NetlinkSubscription::open(std::move(on_change));
    if (!subscription) return fail(subscription.error());
    return std::unique_ptr<Subscription>(std::move(*subscription));
  }
};

}  // namespace

// Each call returns a new, independent instance.
std::unique_ptr<NetworkInterfaces> make_system_network_interfaces() {
  return std::make_unique<SystemNetworkInterfaces>();
}

}  // namespace platform
