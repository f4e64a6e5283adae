// Links: create, delete, look up by name, set the MTU.

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "netlink/link_index.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

// A link message naming the link and its kind.
Message wireguard_link_message(std::uint16_t type, std::string_view ifname, const ifinfomsg& info) {
  // Creation, deletion and index lookup share this layout and differ in message type and header.
  // Callers here leave the index at 0, so the link is identified by the name attribute.
  Message message(type);
  message.put_header(info);
  message.put_string(IFLA_IFNAME, ifname);
  // The kind must sit inside the IFLA_LINKINFO nest, and the nest must be closed after it so that
  // its length covers the kind.
  const auto linkinfo = message.start_nest(IFLA_LINKINFO);
  message.put_string(IFLA_INFO_KIND, wireguard_link_kind);
  message.end_nest(linkinfo);
  return message;
}

ifinfomsg empty_link_header() {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  return info;
}

// The kernel refused the name as taken. The link is used only when it is a
// WireGuard link; a bridge, a physical device or any other kind is left
// exactly as it is, since everything after the creation would rewrite it.
Result<void> existing_link_is_wireguard(Transport& transport, std::string_view ifname) {
  const auto kind = get_link_kind(transport, ifname);
  if (!kind) {
    ORVANEL_ERROR(log_target, "Failed to create WireGuard interface: {}", kind.error().display());
    // Failures of the lookup are reduced to CreateLinkFailed; the cause survives only in the log
    // line above.
    return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::CreateLinkFailed));
  }
  // `kind` holds an optional, and an empty one compares unequal to any text, so a link without a
  // kind is refused too.
  if (*kind == wireguard_link_kind) return {};
  auto refusal = NetlinkTransportError::not_wireguard_link(ifname, *kind);
  ORVANEL_ERROR(log_target, "Failed to create WireGuard interface: {}", refusal.display());
  return std::unexpected(std::move(refusal));
}

Result<Replies> request_wireguard_link(Transport& transport, std::string_view ifname) {
  ifinfomsg info = empty_link_header();
  // Up from the start.
  info.ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter; with only IFF_UP in it the other flags are left
  // alone.
  info.ifi_change = IFF_UP;
  // The exclusive flag makes the kernel refuse a taken name with EEXIST, which arrives as
  // FileAlreadyExists and leads to the check of the existing link.
  return netlink_request(transport, wireguard_link_message(RTM_NEWLINK, ifname, info), flags_create_exclusive);
}

// Turns the raw outcome of the creation request into the final one. A taken name can still end in
// success, when the link behind it is a WireGuard link; that link is then used without being
// brought up here.
Result<void> created_or_refused(Transport& transport, const Result<Replies>& replies, std::string_view ifname) {
  if (replies) return {};
  if (replies.error().kind() == NetlinkTransportError::Kind::FileAlreadyExists)
    return existing_link_is_wireguard(transport, ifname);
  ORVANEL_ERROR(log_target, "Failed to create WireGuard interface: {}", replies.error().display());
  return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::CreateLinkFailed));
}

// The kernel's answer when it knows no link kind "wireguard".
bool kind_not_supported(const NetlinkTransportError& error) {
  // Both signs are compared because the engine hands the code on as received. The code counts only
  // together with the PayloadError kind, the one that fills it from a kernel message.
  const std::int32_t code = error.kernel_code();
  return error.kind() == NetlinkTransportError::Kind::PayloadError && (code == -EOPNOTSUPP || code == EOPNOTSUPP);
}

}  // namespace

Result<void> create_wireguard_link(Transport& transport, std::string_view ifname) {
  return created_or_refused(transport, request_wireguard_link(transport, ifname), ifname);
}

Result<bool> create_wireguard_link_where_supported(Transport& transport, std::string_view ifname) {
  const auto replies = request_wireguard_link(transport, ifname);
  // The family is asked for only after the refusal, so a kernel with
  // WireGuard sees exactly the one request create_wireguard_link sends.
  if (!replies && kind_not_supported(replies.error()) && !resolve_wireguard_family(transport)) return false;
  // Also reached when the kind was refused but the family did resolve; that case ends as
  // CreateLinkFailed. False therefore needs both the refusal and a failed family lookup.
  if (auto created = created_or_refused(transport, replies, ifname); !created) return std::unexpected(created.error());
  return true;
}

// Sends the name without a link kind, so the request itself does not say that a WireGuard link is
// meant, unlike delete_wireguard_link.
Result<void> delete_link(Transport& transport, std::string_view ifname) {
  Message message(RTM_DELLINK);
  message.put_header(empty_link_header());
  message.put_string(IFLA_IFNAME, ifname);
  const auto replies = netlink_request(transport, std::move(message), flags_request_ack);
  if (replies) return {};
  ORVANEL_ERROR(log_target, "Failed to delete interface {}: {}", ifname, replies.error().display());
  return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::DeleteLinkFailed));
}

Result<void> delete_wireguard_link(Transport& transport, std::string_view ifname) {
  const auto replies =
      netlink_request(transport, wireguard_link_message(RTM_DELLINK, ifname, empty_link_header()), flags_request_ack);
  if (replies) return {};
  ORVANEL_ERROR(log_target, "Failed to delete WireGuard interface: {}", replies.error().display());
  // A link that is already gone is not treated as success: whatever the kernel answers, callers
  // see DeleteLinkFailed and only the log tells the causes apart.
  return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::DeleteLinkFailed));
}

Result<std::optional<std::uint32_t>> get_link_index(Session& session, std::string_view ifname) {
  const auto replies =
      netlink_request(session, wireguard_link_message(RTM_GETLINK, ifname, empty_link_header()), flags_request_ack);
  if (!replies) return std::unexpected(replies.error());
  for (const Reply& reply : *replies) {
    if (!reply.is_data()) {
      log_unknown_response();
      continue;
    }
    if (reply.type() == RTM_NEWLINK) return static_cast<std::uint32_t>(reply.family_header<ifinfomsg>().ifi_index);
  }
  return std::nullopt;
}

Result<std::optional<std::uint32_t>> get_link_index(Transport& transport, std::string_view ifname) {
  Session session(transport);
  return get_link_index(session, ifname);
}

Result<void> set_link_mtu(Transport& transport, std::string_view ifname, std::uint32_t mtu) {
  Session session(transport);
  const auto index = get_link_index(session, ifname);
  if (!index) return std::unexpected(index.error());
  if (!*index) return {};

  Message message(RTM_SETLINK);
  ifinfomsg info = empty_link_header();
  info.ifi_index = static_cast<int>(**index);
  message.put_header(info);
  message.put_u32(IFLA_MTU, mtu);
  const auto replies = netlink_request(session, std::move(message), flags_request_ack);
  if (!replies) return std::unexpected(replies.error());
  return {};
}

Result<void> set_link_up(Transport& transport, std::string_view ifname) {
  Session session(transport);
  const auto index = get_link_index(session, ifname);
  if (!index) return std::unexpected(index.error());
  if (!*index) return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::NotFound));

  Message message(RTM_SETLINK);
  ifinfomsg info = empty_link_header();
  info.ifi_index = static_cast<int>(**index);
  info.ifi_flags = IFF_UP;
  info.ifi_change = IFF_UP;
  message.put_header(info);
  const auto replies = netlink_request(session, std::move(message), flags_request_ack);
  if (!replies) return std::unexpected(replies.error());
  return {};
}

}  // namespace orvanel_nuvrel::netlink
