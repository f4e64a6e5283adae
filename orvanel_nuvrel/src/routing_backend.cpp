/*
 * Forwards the routing operations to the netlink functions or, for reading and setting a device,
 * to get_device_host and set_device_host, and returns their results unchanged. wireguard_marks()
 * does more: it gathers marks from the kernel's devices and from userspace_marks(). The public
 * functions at the end call the detail versions of the same names with the one shared backend.
 */
#include "routing_backend.hpp"

#include <cerrno>

#include "userspace/dispatch.hpp"

namespace orvanel_nuvrel::detail {
namespace {

// The kernel's answer for a device name it does not know (any more).
bool vanished(const netlink::NetlinkTransportError& error) {
  using Kind = netlink::NetlinkTransportError::Kind;
  if (error.kind() == Kind::NotFound) return true;
  // ENODEV counts with either sign; any other payload error stays a real failure.
  const std::int32_t code = error.kernel_code();
  return error.kind() == Kind::PayloadError && (code == -ENODEV || code == ENODEV);
}

}  // namespace

// A device wireguard-go serves takes its mark over its control socket.
netlink::Result<Host> KernelRoutingBackend::get_host(std::string_view ifname) { return get_device_host(ifname); }

netlink::Result<void> KernelRoutingBackend::set_host(std::string_view ifname, const Host& host) {
  return set_device_host(ifname, host);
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

netlink::Result<std::vector<netlink::PolicyRule>> KernelRoutingBackend::list_rules(netlink::IpVersion version) {
  return netlink::list_rules(version);
}

netlink::Result<void> KernelRoutingBackend::delete_rule(const netlink::PolicyRule& rule) {
  return netlink::delete_rule(rule);
}

// Fails as a whole on the first error that is not a vanished device: choose_fwmark must avoid the
// marks in use, and a partial list would make a taken one look free.
netlink::Result<std::vector<std::uint32_t>> KernelRoutingBackend::wireguard_marks() {
  auto names = netlink::wireguard_link_names();
  if (!names) return std::unexpected(names.error());
  std::vector<std::uint32_t> marks;
  for (const auto& name : *names) {
    auto host = netlink::get_host(name);
    // A device deleted since the link dump has no mark to hold any more.
    if (!host && vanished(host.error())) continue;
    if (!host) return std::unexpected(host.error());
    // An unset mark and 0 both mean the device holds none, so marks 51820, 0 and unset add 51820
    // alone.
    if (host->fwmark && *host->fwmark != 0) marks.push_back(*host->fwmark);
  }
  auto userspace = userspace_marks();
  if (!userspace) return std::unexpected(userspace.error());
  // The lists are joined as they come, so a mark held by two devices appears twice.
  marks.insert(marks.end(), userspace->begin(), userspace->end());
  return marks;
}

std::string KernelRoutingBackend::src_valid_mark_path() const { return "/proc/sys/net/ipv4/conf/all/src_valid_mark"; }

KernelRoutingBackend& kernel_routing_backend() {
  // Made on the first call, once even if threads race for it, and shared by the callers until the
  // program ends.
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
