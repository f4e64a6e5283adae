#include "tunnels/kernel_backend.hpp"

#include "host_operations/failure.hpp"

namespace orvanel_nuvrel::detail {

std::expected<bool, WireGuardApiError> KernelBackend::create(const std::string& ifname) {
  if (decline_when_unsupported_) {
    auto created = netlink::create_wireguard_link_where_supported(transport_, ifname);
    if (!created) return std::unexpected(netlink_failure(created.error()));
    return *created;
  }
  // CreateLinkFailed shows "Failed to create WireGuard interface"; a link of
  // another kind under this name is named with its kind.
  if (auto created = netlink::create_wireguard_link(transport_, ifname); !created)
    return std::unexpected(netlink_failure(created.error()));
  return true;
}

bool KernelBackend::adopt(const std::string& ifname, const std::optional<RecordedChild>&) {
  const auto kind = netlink::get_link_kind(transport_, ifname);
  return kind && *kind == "wireguard";
}

netlink::Result<void> KernelBackend::set_host(std::string_view ifname, const Host& host) {
  return netlink::set_host(transport_, ifname, host);
}

netlink::Result<Host> KernelBackend::get_host(std::string_view ifname) { return netlink::get_host(transport_, ifname); }

ApiResult KernelBackend::remove(std::string_view ifname) {
  auto kind = netlink::get_link_kind(transport_, ifname);
  if (!kind && link_vanished(kind.error())) return {};  // deleted already
  if (!kind) return std::unexpected(netlink_failure(kind.error()));
  if (*kind != "wireguard")
    return std::unexpected(netlink_failure(netlink::NetlinkTransportError::not_wireguard_link(ifname, *kind)));
  if (!netlink::delete_wireguard_link(transport_, ifname)) return std::unexpected(link_deletion_failure());
  return {};
}

netlink::Result<std::vector<std::uint32_t>> KernelBackend::marks() {
  auto names = netlink::wireguard_link_names(transport_);
  if (!names) return std::unexpected(names.error());
  std::vector<std::uint32_t> marks;
  for (const auto& name : *names) {
    auto host = netlink::get_host(transport_, name);
    // A device deleted since the link dump has no mark to hold any more.
    if (!host && link_vanished(host.error())) continue;
    if (!host) return std::unexpected(host.error());
    if (host->fwmark && *host->fwmark != 0) marks.push_back(*host->fwmark);
  }
  return marks;
}

}  // namespace orvanel_nuvrel::detail
