#include "tunnels/kernel_routing.hpp"

namespace orvanel_nuvrel::detail {

netlink::Result<Host> KernelRoutingBackend::get_host(std::string_view ifname) {
  return devices_.serving(ifname).get_host(ifname);
}

netlink::Result<void> KernelRoutingBackend::set_host(std::string_view ifname, const Host& host) {
  return devices_.serving(ifname).set_host(ifname, host);
}

netlink::Result<void> KernelRoutingBackend::add_route(std::string_view ifname, const IpAddrMask& destination,
                                                      std::optional<std::uint32_t> table) {
  return netlink::add_route(transport_, ifname, destination, table);
}

netlink::Result<void> KernelRoutingBackend::add_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark) {
  return netlink::add_fwmark_rule(transport_, version, fwmark);
}

netlink::Result<void> KernelRoutingBackend::add_main_table_rule(netlink::IpVersion version, std::uint32_t priority) {
  return netlink::add_main_table_rule(transport_, version, priority);
}

netlink::Result<std::vector<netlink::PolicyRule>> KernelRoutingBackend::list_rules(netlink::IpVersion version) {
  return netlink::list_rules(transport_, version);
}

netlink::Result<void> KernelRoutingBackend::delete_rule(const netlink::PolicyRule& rule) {
  return netlink::delete_rule(transport_, rule);
}

netlink::Result<bool> KernelRoutingBackend::put_back_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark,
                                                                 std::uint32_t priority) {
  return netlink::put_back_fwmark_rule(transport_, version, fwmark, priority);
}

netlink::Result<bool> KernelRoutingBackend::put_back_main_table_rule(netlink::IpVersion version,
                                                                     std::uint32_t priority) {
  return netlink::put_back_main_table_rule(transport_, version, priority);
}

netlink::Result<std::optional<std::uint32_t>> KernelRoutingBackend::link_index(std::string_view ifname) {
  return netlink::get_link_index(transport_, ifname);
}

netlink::Result<std::vector<std::uint32_t>> KernelRoutingBackend::wireguard_marks() { return devices_.device_marks(); }

netlink::Result<std::vector<std::uint32_t>> KernelRoutingBackend::kernel_device_marks() {
  return devices_.kernel_device_marks();
}

std::string KernelRoutingBackend::src_valid_mark_path() const { return "/proc/sys/net/ipv4/conf/all/src_valid_mark"; }

}  // namespace orvanel_nuvrel::detail
