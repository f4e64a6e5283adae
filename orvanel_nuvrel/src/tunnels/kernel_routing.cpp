#include "tunnels/kernel_routing.hpp"

namespace orvanel_nuvrel::detail {

netlink::Result<Host> KernelRoutingBackend::get_host(std::string_view ifname) {
  return context_.serving(ifname).get_host(ifname);
}

netlink::Result<void> KernelRoutingBackend::set_host(std::string_view ifname, const Host& host) {
  return context_.serving(ifname).set_host(ifname, host);
}

netlink::Result<void> KernelRoutingBackend::add_route(std::string_view ifname, const IpAddrMask& destination,
                                                      std::optional<std::uint32_t> table) {
  return netlink::add_route(context_.transport(), ifname, destination, table);
}

netlink::Result<void> KernelRoutingBackend::add_routes(std::string_view ifname,
                                                       std::span<const IpAddrMask> destinations,
                                                       std::optional<std::uint32_t> table) {
  return netlink::add_routes(context_.transport(), ifname, destinations, table);
}

netlink::Result<void> KernelRoutingBackend::add_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark) {
  return netlink::add_fwmark_rule(context_.transport(), version, fwmark);
}

netlink::Result<void> KernelRoutingBackend::add_main_table_rule(netlink::IpVersion version, std::uint32_t priority) {
  return netlink::add_main_table_rule(context_.transport(), version, priority);
}

netlink::Result<std::vector<netlink::PolicyRule>> KernelRoutingBackend::list_rules(netlink::IpVersion version) {
  return netlink::list_rules(context_.transport(), version);
}

netlink::Result<void> KernelRoutingBackend::delete_rule(const netlink::PolicyRule& rule) {
  return netlink::delete_rule(context_.transport(), rule);
}

netlink::Result<bool> KernelRoutingBackend::put_back_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark,
                                                                 std::uint32_t priority) {
  return netlink::put_back_fwmark_rule(context_.transport(), version, fwmark, priority);
}

netlink::Result<bool> KernelRoutingBackend::put_back_main_table_rule(netlink::IpVersion version,
                                                                     std::uint32_t priority) {
  return netlink::put_back_main_table_rule(context_.transport(), version, priority);
}

netlink::Result<std::optional<std::uint32_t>> KernelRoutingBackend::link_index(std::string_view ifname) {
  return netlink::get_link_index(context_.transport(), ifname);
}

netlink::Result<std::vector<std::uint32_t>> KernelRoutingBackend::wireguard_marks() { return context_.device_marks(); }

netlink::Result<std::vector<std::uint32_t>> KernelRoutingBackend::kernel_device_marks() {
  return context_.kernel_device_marks();
}

// With this sysctl on, the kernel's IPv4 reverse-path check takes a packet's mark into account.
// Only the path is answered here; nothing is read or written.
std::string KernelRoutingBackend::src_valid_mark_path() const { return "/proc/sys/net/ipv4/conf/all/src_valid_mark"; }

ApiResult KernelRoutingBackend::full_tunnel_ready(std::string_view ifname, std::uint32_t fwmark,
                                                  const std::vector<netlink::PolicyRule>& family_rules) {
  return context_.record_full_tunnel(ifname, fwmark, family_rules);
}

}  // namespace orvanel_nuvrel::detail
