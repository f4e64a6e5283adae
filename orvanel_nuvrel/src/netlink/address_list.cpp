// The addresses a link holds: one address dump, filtered by link here (the
// dump is not relied on to filter).

#include "netlink/address_list.hpp"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>

#include "netlink/attributes.hpp"
#include "netlink/constants.hpp"
#include "netlink/engine.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

template <std::size_t N>
std::optional<IpAddr> address_of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> octets{};
  std::ranges::copy(bytes, octets.begin());
  if constexpr (N == 4) {
    return IpAddr::v4(octets);
  } else {
    return IpAddr::v6(octets);
  }
}

}  // namespace

Result<std::vector<IpAddr>> list_link_addresses(Transport& transport, std::string_view ifname) {
  const auto index = get_link_index(transport, ifname);
  if (!index) return std::unexpected(index.error());
  std::vector<IpAddr> addresses;
  if (!*index) return addresses;

  Message dump(RTM_GETADDR);
  ifaddrmsg header{};
  header.ifa_family = AF_UNSPEC;
  header.ifa_index = **index;
  dump.put_header(header);
  const auto replies = netlink_request(transport, std::move(dump), flags_dump);
  if (!replies) return std::unexpected(replies.error());

  for (const Reply& reply : *replies) {
    if (!reply.is_data() || reply.type() != RTM_NEWADDR) continue;
    const auto family_header = reply.family_header<ifaddrmsg>();
    if (family_header.ifa_index != **index) continue;
    // IFA_LOCAL is the link's own address; on a point-to-point link
    // IFA_ADDRESS may be the peer's, so it counts only without IFA_LOCAL.
    std::optional<IpAddr> local;
    std::optional<IpAddr> address;
    auto read = for_each_attribute(
        reply.attributes(sizeof(ifaddrmsg)), "address attributes", [&](const nlattr& attribute) -> Result<void> {
          if (attribute.nla_type != IFA_LOCAL && attribute.nla_type != IFA_ADDRESS) return {};
          const auto bytes = payload_of(attribute);
          auto parsed = family_header.ifa_family == AF_INET ? address_of<4>(bytes) : address_of<16>(bytes);
          (attribute.nla_type == IFA_LOCAL ? local : address) = parsed;
          return {};
        });
    if (!read) return std::unexpected(read.error());
    if (family_header.ifa_family != AF_INET && family_header.ifa_family != AF_INET6) continue;
    if (auto found = local ? local : address) addresses.push_back(*found);
  }
  return addresses;
}

}  // namespace orvanel_nuvrel::netlink
