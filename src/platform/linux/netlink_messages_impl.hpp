/*
 * Walks a datagram's netlink messages by their nlmsg_len, copying each header out first. A length
 * shorter than a header, or one running past the end, makes the datagram malformed; a visitor's
 * false ends the walk as a success.
 */
#pragma once

#include <linux/netlink.h>

#include <cstring>

namespace platform::netlink {

template <class Visit>
bool for_each_message(std::span<const std::uint8_t> datagram, Visit&& visit) {
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) return false;
    auto payload = datagram.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (!visit(header, payload)) return true;
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step > datagram.size() - offset) break;
    offset += step;
  }
  return true;
}

}  // namespace platform::netlink
