/*
 * Names the backend kinds and implements the address and MTU calls of LinkBackend, each through
 * one netlink helper on transport_.
 */
#include "orvanel_nuvrel/device_backend.hpp"

namespace orvanel_nuvrel {

// TunnelRecord::parse compares against these words literally, so changing one here alone makes
// stored records unreadable.
std::string_view backend_kind_name(BackendKind kind) { return kind == BackendKind::Kernel ? "kernel" : "userspace"; }

netlink::Result<void> LinkBackend::flush_addresses(std::string_view ifname) {
  return netlink::flush_link_addresses(transport_, ifname);
}

netlink::Result<void> LinkBackend::add_address(std::string_view ifname, const IpAddrMask& address) {
  return netlink::add_link_address(transport_, ifname, address);
}

netlink::Result<void> LinkBackend::set_mtu(std::string_view ifname, std::uint32_t mtu) {
  return netlink::set_link_mtu(transport_, ifname, mtu);
}

}  // namespace orvanel_nuvrel
