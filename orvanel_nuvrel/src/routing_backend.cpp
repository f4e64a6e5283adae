#include "routing_backend.hpp"

namespace orvanel_nuvrel::detail {

netlink::Result<Host> KernelRoutingBackend::get_host(std::string_view ifname) { return netlink::get_host(ifname); }

netlink::Result<void> KernelRoutingBackend::set_host(std::string_view ifname, const Host& host) {
  return netlink::set_host(ifname, host);
}

netlink::Result<void> KernelRoutingBackend::add_route(std::string_view ifname, const IpAddrMask& destination,
                                                      std::optional<std::uint32_t> table) {
  return netlink::add_route(ifname, destination, table);
}

netlink::Result<void> KernelRoutingBackend::add_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark) {
  return netlink::add_fwmark_rule(version, fwmark);
}

netlink::Result<void> KernelRoutingBackend::add_main_table_rule(netlink::IpVersion version) {
  return netlink::add_main_table_rule(version);
}

netlink::Result<void> KernelRoutingBackend::delete_fwmark_rules(netlink::IpVersion version, std::uint32_t fwmark) {
  return netlink::delete_fwmark_rules(version, fwmark);
}

netlink::Result<void> KernelRoutingBackend::delete_main_table_rule(netlink::IpVersion version) {
  return netlink::delete_main_table_rule(version);
}

std::string KernelRoutingBackend::src_valid_mark_path() const {
  return "/proc/sys/net/ipv4/conf/all/src_valid_mark";
}

KernelRoutingBackend& kernel_routing_backend() {
  static KernelRoutingBackend backend;
  return backend;
}

}  // namespace orvanel_nuvrel::detail

// The public operations run against the kernel.
namespace orvanel_nuvrel {

ApiResult add_peer_routing(std::string_view ifname, const std::vector<Peer>& peers) {
  return detail::add_peer_routing(ifname, peers, detail::kernel_routing_backend());
}

ApiResult add_default_route(std::string_view ifname, const IpAddrMask& default_route) {
  return detail::add_default_route(ifname, default_route, detail::kernel_routing_backend());
}

ApiResult clean_fwmark_rules(std::uint32_t fwmark) {
  return detail::clean_fwmark_rules(fwmark, detail::kernel_routing_backend());
}

}  // namespace orvanel_nuvrel
