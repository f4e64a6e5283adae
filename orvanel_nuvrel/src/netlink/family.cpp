// Resolving the WireGuard family id through the generic-netlink controller.

#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include <optional>

#include "netlink/attributes.hpp"
#include "netlink/constants.hpp"
#include "netlink/engine.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

// The controller's reply format is version 2.
constexpr std::uint8_t controller_version = 2;

}  // namespace

Result<std::uint16_t> resolve_wireguard_family(Session& session) {
  Message request = Message::generic(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, controller_version);
  request.put_string(CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  const auto replies = session.exchange(Dialect::generic(GENL_ID_CTRL), request, flags_request_ack);
  if (!replies) {
    if (replies.error().kind() == NetlinkTransportError::Kind::NotFound)
      session.transport().remember_wireguard_family(0);
    return std::unexpected(replies.error());
  }

  // Only the first reply counts.
  if (replies->empty() || !replies->front().is_data()) {
    return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::UnexpectedPayload));
  }
  std::optional<std::uint16_t> family_id;
  auto walk = for_each_attribute(replies->front().attributes(GENL_HDRLEN), "controller attributes",
                                 [&](const nlattr& attribute) -> Result<void> {
                                   if (family_id || mnl_attr_get_type(&attribute) != CTRL_ATTR_FAMILY_ID) return {};
                                   auto id = read_u16(attribute, "CTRL_ATTR_FAMILY_ID");
                                   if (!id) return std::unexpected(id.error());
                                   family_id = *id;
                                   return {};
                                 });
  if (!walk) return std::unexpected(walk.error());
  if (!family_id) return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::AttributeNotFound));
  session.transport().remember_wireguard_family(*family_id);
  return *family_id;
}

Result<std::uint16_t> resolve_wireguard_family(Transport& transport) {
  Session session(transport);
  return resolve_wireguard_family(session);
}

}  // namespace orvanel_nuvrel::netlink
