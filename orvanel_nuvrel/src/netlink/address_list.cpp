// The addresses a link holds: one address dump, filtered by link here (the
// dump is not relied on to filter).

#include "netlink/address_list.hpp"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <optional>

#include "netlink/attributes.hpp"
#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "netlink/link_index.hpp"

namespace orvanel_nuvrel::netlink {

Message link_address_dump(std::uint32_t index) {
  Message dump(RTM_GETADDR);
  ifaddrmsg header{};
  header.ifa_family = AF_UNSPEC;
  header.ifa_index = index;
  dump.put_header(header);
  return dump;
}

Result<std::vector<IpAddr>> list_link_addresses(Transport& transport, std::string_view ifname) {
  Session session(transport);
  const auto index = get_link_index(session, ifname);
  if (!index) return std::unexpected(index.error());
  std::vector<IpAddr> addresses;
  if (!*index) return addresses;

  const auto replies = netlink_request(session, link_address_dump(**index), flags_dump);
  if (!replies) return std::unexpected(replies.error());

  for (const Reply& reply : *replies) {
    if (!reply.is_data() || reply.type() != RTM_NEWADDR) continue;
    const auto family_header = reply.family_header<ifaddrmsg>();
    if (family_header.ifa_index != **index) continue;
    // IFA_LOCAL is the link's own address; on a point-to-point link
    // IFA_ADDRESS may be the peer's, so it counts only without IFA_LOCAL.
    std::optional<IpAddr> local;
    std::optional<IpAddr> address;
    auto read = for_each_attribute(reply.attributes(sizeof(ifaddrmsg)), "address attributes",
                                   [&](const nlattr& attribute) -> Result<void> {
                                     if (attribute.nla_type != IFA_LOCAL && attribute.nla_type != IFA_ADDRESS)
                                       return {};
                                     const auto bytes = payload_of(attribute);
                                     // Only an address of the header's family counts.
                                     const std::size_t length = family_header.ifa_family == AF_INET ? 4 : 16;
                                     (attribute.nla_type == IFA_LOCAL ? local : address) =
                                         bytes.size() == length ? ip_address_of(bytes) : std::nullopt;
                                     return {};
                                   });
    if (!read) return std::unexpected(read.error());
    if (family_header.ifa_family != AF_INET && family_header.ifa_family != AF_INET6) continue;
    if (auto found = local ? local : address) addresses.push_back(*found);
  }
  return addresses;
}

}  // namespace orvanel_nuvrel::netlink
