// What kind a link is: the kind of one named link, and the names of every
// WireGuard link. A name alone never proves a link is a WireGuard device.

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "netlink/attributes.hpp"
#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

// The name and kind a RTM_NEWLINK reply carries.
struct LinkNameAndKind {
  // Either field stays empty when the reply lacks its attribute. That is not a decoding error, so
  // callers must test a field before they use it.
  std::optional<std::string> name;
  std::optional<std::string> kind;
};

// Walks the attributes nested in IFLA_LINKINFO and keeps only the kind string, passing over the
// rest. Without an IFLA_INFO_KIND inside, link.kind is left as it was.
Result<void> read_linkinfo(const nlattr& linkinfo, LinkNameAndKind& link) {
  return for_each_nested(linkinfo, "IFLA_LINKINFO", [&](const nlattr& attribute) -> Result<void> {
    if (mnl_attr_get_type(&attribute) != IFLA_INFO_KIND) return {};
    auto kind = read_string(attribute, "IFLA_INFO_KIND");
    if (!kind) return std::unexpected(std::move(kind.error()));
    link.kind = std::move(*kind);
    return {};
  });
}

// The attributes start after the ifinfomsg, so this fits RTM_NEWLINK replies only; both callers
// check the type first. A string that cannot be read fails the whole link instead of leaving its
// field empty.
Result<LinkNameAndKind> read_link(const Reply& reply) {
  LinkNameAndKind link;
  auto read = for_each_attribute(reply.attributes(sizeof(ifinfomsg)), "link attributes",
                                 [&](const nlattr& attribute) -> Result<void> {
                                   switch (mnl_attr_get_type(&attribute)) {
                                     case IFLA_IFNAME: {
                                       auto name = read_string(attribute, "IFLA_IFNAME");
                                       if (!name) return std::unexpected(std::move(name.error()));
                                       link.name = std::move(*name);
                                       return {};
                                     }
                                     case IFLA_LINKINFO: return read_linkinfo(attribute, link);
                                     default: return {};
                                   }
                                 });
  if (!read) return std::unexpected(std::move(read.error()));
  return link;
}

ifinfomsg any_link_header() {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  return info;
}

}  // namespace

// There are three outcomes: the kind, an empty optional for a link that reports no kind, and an
// error. An empty optional therefore still means that the link was found.
Result<std::optional<std::string>> get_link_kind(Transport& transport, std::string_view ifname) {
  // Only the name: the kernel must not be handed a kind to match against.
  Message request(RTM_GETLINK);
  request.put_header(any_link_header());
  request.put_string(IFLA_IFNAME, ifname);
  const auto replies = netlink_request(transport, std::move(request), flags_request_ack);
  if (!replies) return std::unexpected(replies.error());
  for (const Reply& reply : *replies) {
    // No-op and overrun replies are kept in the list too, and they carry no link to read.
    if (!reply.is_data() || reply.type() != RTM_NEWLINK) continue;
    auto link = read_link(reply);
    if (!link) return std::unexpected(std::move(link.error()));
    // The first link reply decides, since the request named a single link. The explicit move is
    // needed because a member of a local is not moved implicitly on return.
    return std::move(link->kind);
  }
  // Without any link reply the kind is unknown, which must not look like the empty optional of a
  // link without a kind.
  return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::UnexpectedPayload));
}

// The request carries no name or kind, so the dump covers links of other kinds as well and the
// filtering happens here.
Result<std::vector<std::string>> wireguard_link_names(Transport& transport) {
  Message request(RTM_GETLINK);
  request.put_header(any_link_header());
  const auto replies = netlink_request(transport, std::move(request), flags_dump);
  if (!replies) return std::unexpected(replies.error());
  std::vector<std::string> names;
  for (const Reply& reply : *replies) {
    if (!reply.is_data() || reply.type() != RTM_NEWLINK) continue;
    auto link = read_link(reply);
    // One unreadable link fails the whole listing, so a caller never takes a partial list for a
    // complete one.
    if (!link) return std::unexpected(std::move(link.error()));
    // An empty kind compares unequal to a value, so links without a kind drop out here. The name
    // is tested before it is dereferenced.
    if (link->name && link->kind == wireguard_link_kind) names.push_back(std::move(*link->name));
  }
  return names;
}

}  // namespace orvanel_nuvrel::netlink
