#include "tunnels/host_routing.hpp"

namespace orvanel_nuvrel::detail {

netlink::Result<Host> HostRoutingBackend::get_host(std::string_view ifname) {
  return devices_.serving(ifname).get_host(ifname);
}

netlink::Result<void> HostRoutingBackend::set_host(std::string_view ifname, const Host& host) {
  return devices_.serving(ifname).set_host(ifname, host);
}

netlink::Result<void> HostRoutingBackend::add_route(std::string_view ifname, const IpAddrMask& destination,
                                                    std::optional<std::uint32_t> table) {
  return netlink::add_route(transport_, ifname, destination, table);
}

netlink::Result<void> HostRoutingBackend::add_routes(std::string_view ifname, std::span<const IpAddrMask> destinations,
                                                     std::optional<std::uint32_t> table) {
  return netlink::add_routes(transport_, ifname, destinations, table);
}

netlink::Result<void> HostRoutingBackend::add_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark) {
  return netlink::add_fwmark_rule(transport_, version, fwmark);
}

netlink::Result<void> HostRoutingBackend::add_main_table_rule(netlink::IpVersion version, std::uint32_t priority) {
  return netlink::add_main_table_rule(transport_, version, priority);
}

netlink::Result<std::vector<netlink::PolicyRule>> HostRoutingBackend::list_rules(netlink::IpVersion version) {
  return netlink::list_rules(transport_, version);
}

netlink::Result<void> HostRoutingBackend::delete_rule(const netlink::PolicyRule& rule) {
  return netlink::delete_rule(transport_, rule);
}

netlink::Result<bool> HostRoutingBackend::put_back_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark,
                                                               std::uint32_t priority) {
  return netlink::put_back_fwmark_rule(transport_, version, fwmark, priority);
}

netlink::Result<bool> HostRoutingBackend::put_back_main_table_rule(netlink::IpVersion version, std::uint32_t priority) {
  return netlink::put_back_main_table_rule(transport_, version, priority);
}

netlink::Result<std::optional<std::uint32_t>> HostRoutingBackend::link_index(std::string_view ifname) {
  return netlink::get_link_index(transport_, ifname);
}

netlink::Result<std::vector<std::uint32_t>> HostRoutingBackend::wireguard_marks() { return devices_.device_marks(); }

netlink::Result<std::vector<std::uint32_t>> HostRoutingBackend::kernel_device_marks() {
  return devices_.kernel_device_marks();
}

std::string HostRoutingBackend::src_valid_mark_path() const { return "/proc/sys/net/ipv4/conf/all/src_valid_mark"; }

}  // namespace orvanel_nuvrel::detail
