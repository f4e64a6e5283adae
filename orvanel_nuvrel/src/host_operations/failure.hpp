#pragma once

// The host library's errors for failures of the layers below it.

#include <cerrno>

#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::detail {

// Every netlink (and control-socket) failure, with the transport's text.
inline WireGuardApiError netlink_failure(const netlink::NetlinkTransportError& error) {
  return WireGuardApiError::netlink_error(error.display());
}

// The one text of a link that could not be deleted, whichever backend's.
inline WireGuardApiError link_deletion_failure() {
  return WireGuardApiError::netlink_error("Failed to delete WireGuard interface");
}

// The kernel's answer for a link or device name it does not know (any more).
inline bool link_vanished(const netlink::NetlinkTransportError& error) {
  using Kind = netlink::NetlinkTransportError::Kind;
  if (error.kind() == Kind::NotFound) return true;
  const std::int32_t code = error.kernel_code();
  return error.kind() == Kind::PayloadError && (code == -ENODEV || code == ENODEV);
}

}  // namespace orvanel_nuvrel::detail
