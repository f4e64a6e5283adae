// Addresses of a link: add one, remove all.

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>

#include "netlink/address_list.hpp"
#include "netlink/attributes.hpp"
#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "netlink/link_index.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

// Addresses are added to a link, or all removed from it, by rtnetlink requests that name the link
// by index. Both public functions first turn the interface name into an index with get_link_index
// and return success without sending more when no index comes back. Adding builds one message
// whose attributes depend on whether the address is multicast, while flushing dumps the addresses
// and sends one deletion for each that belongs to the link.
bool is_ipv6_multicast(const IpAddr& ip) { return ip.is_v6() && ip.octets()[0] == 0xff; }

bool is_ipv4_multicast(const IpAddr& ip) { return ip.is_v4() && (ip.octets()[0] & 0xf0) == 0xe0; }

// The address with every host bit set; for /32 (or more) the address itself.
std::array<std::uint8_t, 4> ipv4_broadcast(const IpAddrMask& address) {
  const auto octets = address.ip.octets();
  // A 32-bit value must not be shifted by 32 or more, so such prefixes take the zero mask, which
  // leaves the address unchanged. A /20 gives 0x00000fff.
  const std::uint32_t host_mask = address.cidr < 32 ? (UINT32_MAX >> address.cidr) : 0;
  std::array<std::uint8_t, 4> broadcast{};
  for (std::size_t i = 0; i < broadcast.size(); ++i) {
    broadcast[i] = static_cast<std::uint8_t>(octets[i] | (host_mask >> (8 * (3 - i))));
  }
  return broadcast;
}

Message new_address_message(std::uint32_t index, const IpAddrMask& address) {
  Message message(RTM_NEWADDR);
  ifaddrmsg header{};
  header.ifa_family = address.ip.is_v4() ? AF_INET : AF_INET6;
  header.ifa_prefixlen = address.cidr;
  header.ifa_flags = 0;
  header.ifa_scope = RT_SCOPE_UNIVERSE;
  header.ifa_index = index;
  message.put_header(header);

  const auto octets = address.ip.octets();
  // An IPv6 group goes out as IFA_MULTICAST alone, without the local and broadcast attributes that
  // the last branch adds.
  if (is_ipv6_multicast(address.ip)) {
    message.put_bytes(IFA_MULTICAST, octets);
  } else if (is_ipv4_multicast(address.ip)) {
    // Sent bare: the kernel decides.
  } else {
    message.put_bytes(IFA_ADDRESS, octets);
    message.put_bytes(IFA_LOCAL, octets);
    if (address.ip.is_v4()) message.put_bytes(IFA_BROADCAST, ipv4_broadcast(address));
  }
  return message;
}

// The dumped address sent back as a deletion: same header, same attributes.
Result<Message> delete_address_message(const Reply& dumped) {
  Message message(RTM_DELADDR);
  // The copied header carries the prefix length, scope and link index of the dumped entry, so the
  // deletion names exactly that address on that link.
  message.put_header(dumped.family_header<ifaddrmsg>());
  auto copied = for_each_attribute(dumped.attributes(sizeof(ifaddrmsg)), "address attributes",
                                   [&](const nlattr& attribute) -> Result<void> {
                                     // The type is passed on as received, not masked, so any flag
                                     // bits in it return to the kernel unchanged.
                                     message.put_bytes(attribute.nla_type, payload_of(attribute));
                                     return {};
                                   });
  if (!copied) return std::unexpected(copied.error());
  return message;
}

}  // namespace

Result<void> add_link_address(Transport& transport, std::string_view ifname, const IpAddrMask& address) {
  Session session(transport);
  const auto index = get_link_index(session, ifname);
  if (!index) return std::unexpected(index.error());
  if (!*index) return {};
  const auto replies = netlink_request(session, new_address_message(**index, address), flags_replace);
  if (!replies) return std::unexpected(replies.error());
  return {};
}

Result<void> flush_link_addresses(Transport& transport, std::string_view ifname) {
  Session session(transport);
  const auto index = get_link_index(session, ifname);
  if (!index) return std::unexpected(index.error());
  if (!*index) return {};

  const auto replies = netlink_request(session, link_address_dump(**index), flags_dump);
  if (!replies) return std::unexpected(replies.error());

  for (const Reply& reply : *replies) {
    if (!reply.is_data()) {
      log_unknown_response();
      continue;
    }
    // The dump is not relied on to filter by link.
    if (reply.type() != RTM_NEWADDR || reply.family_header<ifaddrmsg>().ifa_index != **index) continue;
    auto deletion = delete_address_message(reply);
    if (!deletion) return std::unexpected(deletion.error());
    const auto deleted = netlink_request(session, std::move(*deletion), flags_request_ack);
    if (!deleted) return std::unexpected(deleted.error());
  }
  return {};
}

}  // namespace orvanel_nuvrel::netlink
