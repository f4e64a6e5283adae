// Routes through a link.

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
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

}  // namespace

// The route is bound to an interface index, so the name is resolved first. A lookup error is
// returned unchanged, while a missing link or a refused route becomes AddRouteFailed.
Result<void> add_route(Transport& transport, std::string_view ifname, const IpAddrMask& destination,
                       std::optional<std::uint32_t> table) {
  const auto index = get_link_index(transport, ifname);
  if (!index) return std::unexpected(index.error());
  // The lookup itself succeeded here, but no link has this name.
  if (!*index) {
    ORVANEL_ERROR(log_target, "Failed to add WireGuard interface route interface {} index not found", ifname);
    return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::AddRouteFailed));
  }
  const auto replies =
      netlink_request(transport, new_route_message(**index, destination, table), flags_create_exclusive);
  // A route that already exists counts as success, so adding the same route twice is harmless. The
  // existing route is neither replaced nor compared.
  if (replies || replies.error().kind() == NetlinkTransportError::Kind::FileAlreadyExists) return {};
  ORVANEL_ERROR(log_target, "Failed to add WireGuard interface route: {}", replies.error().display());
  // The kernel's reason goes only to the log above; the caller sees just the general kind.
  return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::AddRouteFailed));
}

}  // namespace orvanel_nuvrel::netlink
