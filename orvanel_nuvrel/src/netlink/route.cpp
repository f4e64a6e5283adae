// Routes through a link.

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "netlink/link_index.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

Message new_route_message(std::uint32_t index, const IpAddrMask& destination, std::optional<std::uint32_t> table) {
  Message message(RTM_NEWROUTE);
  rtmsg header{};
  // The family must agree with the length of the RTA_DST bytes below, 4 for IPv4 and 16 for IPv6.
  header.rtm_family = destination.ip.is_v4() ? AF_INET : AF_INET6;
  header.rtm_dst_len = destination.cidr;
  header.rtm_src_len = 0;
  header.rtm_tos = 0;
  // RTA_TABLE, when sent, names the table; this field stays at main.
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = RTPROT_BOOT;
  header.rtm_scope = RT_SCOPE_LINK;
  header.rtm_type = RTN_UNICAST;
  header.rtm_flags = 0;
  message.put_header(header);
  message.put_u32(RTA_OIF, index);
  // Host bits are sent as given.
  message.put_bytes(RTA_DST, destination.ip.octets());
  // The attribute is 32 bits wide while rtm_table has only 8, so a table number such as 51820 fits
  // only here.
  if (table) message.put_u32(RTA_TABLE, *table);
  return message;
}

// How many route messages go out in one datagram before their
// acknowledgements are read: the acknowledgements wait in the socket's
// receive buffer meanwhile, and this many fit there with room to spare (one
// that did not fit would fail the receive with ENOBUFS, never go unseen).
constexpr std::size_t routes_per_batch = 64;

Result<void> route_failure(const NetlinkTransportError& error) {
  ORVANEL_ERROR(log_target, "Failed to add WireGuard interface route: {}", error.display());
  return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::AddRouteFailed));
}

}  // namespace

Result<void> add_routes(Transport& transport, std::string_view ifname, std::span<const IpAddrMask> destinations,
                        std::optional<std::uint32_t> table) {
  Session session(transport);
  const auto index = get_link_index(session, ifname);
  if (!index) return std::unexpected(index.error());
  if (!*index) {
    ORVANEL_ERROR(log_target, "Failed to add WireGuard interface route interface {} index not found", ifname);
    return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::AddRouteFailed));
  }
  for (std::size_t first = 0; first < destinations.size(); first += routes_per_batch) {
    const auto batch = destinations.subspan(first, std::min(routes_per_batch, destinations.size() - first));
    std::vector<Message> messages;
    messages.reserve(batch.size());
    for (const auto& destination : batch) messages.push_back(new_route_message(**index, destination, table));
    const auto outcomes = session.exchange_batch(Dialect::rtnetlink(), messages, flags_create_exclusive);
    if (!outcomes) return route_failure(outcomes.error());
    // A route that is there already counts as added.
    for (const auto& outcome : *outcomes) {
      if (!outcome && outcome.error().kind() != NetlinkTransportError::Kind::FileAlreadyExists)
        return route_failure(outcome.error());
    }
  }
  return {};
}

Result<void> add_route(Transport& transport, std::string_view ifname, const IpAddrMask& destination,
                       std::optional<std::uint32_t> table) {
  return add_routes(transport, ifname, std::span<const IpAddrMask>(&destination, 1), table);
}

}  // namespace orvanel_nuvrel::netlink
