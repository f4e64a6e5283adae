#include "orvanel_nuvrel/wgapi_linux.hpp"

#include <string_view>

#include "orvanel_nuvrel/backend.hpp"
#include "orvanel_nuvrel/debug_format.hpp"
#include "orvanel_nuvrel/dependencies.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "orvanel_nuvrel/utils.hpp"
#include "userspace/dispatch.hpp"
#include "userspace/lifecycle.hpp"

namespace orvanel_nuvrel {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::wgapi_linux";

WireGuardApiError netlink_failure(const netlink::NetlinkTransportError& error) {
  return WireGuardApiError::netlink_error(error.display());
}

void log_kernel_backend(std::string_view ifname) {
  ORVANEL_INFO(log_target, "Interface {} uses the kernel WireGuard backend", ifname);
}

void log_userspace_backend(std::string_view ifname) {
  ORVANEL_INFO(log_target, "Interface {} uses the userspace WireGuard backend (wireguard-go)", ifname);
}

WireGuardApi::Result<> create_in_userspace(const std::string& ifname) {
  if (auto created = detail::create_userspace_interface(ifname); !created) return created;
  log_userspace_backend(ifname);
  return {};
}

// The kernel serves the name unless it knows no WireGuard at all: neither
// the link kind nor the generic-netlink family.
WireGuardApi::Result<> create_automatically(const std::string& ifname) {
  auto created = netlink::create_wireguard_link_where_supported(ifname);
  if (!created) return std::unexpected(netlink_failure(created.error()));
  if (*created) {
    log_kernel_backend(ifname);
    return {};
  }
  ORVANEL_DEBUG(log_target, "The kernel has no WireGuard; interface {} goes to wireguard-go", ifname);
  return create_in_userspace(ifname);
}

}  // namespace

WireGuardApi::Result<WireGuardApi> WireGuardApi::create(std::string ifname) {
  // The name is checked before the search path: it comes from the client
  // and ends up in command lines, and a bad name is the clearer answer.
  if (auto valid = validate_interface_name(ifname); !valid) return std::unexpected(valid.error());
  if (auto found = check_dependencies(); !found) return std::unexpected(found.error());
  return WireGuardApi(std::move(ifname));
}

WireGuardApi::Result<> WireGuardApi::create_interface() const {
  ORVANEL_DEBUG(log_target, "Creating interface {}", ifname_);
  // A name wireguard-go serves already is created, like an existing
  // WireGuard link in the kernel.
  if (detail::served_in_userspace(ifname_)) {
    log_userspace_backend(ifname_);
    ORVANEL_DEBUG(log_target, "Interface {} created successfully", ifname_);
    return {};
  }
  switch (wireguard_backend()) {
    case WireGuardBackend::Automatic:
      if (auto created = create_automatically(ifname_); !created) return created;
      break;
    case WireGuardBackend::Userspace:
      if (auto created = create_in_userspace(ifname_); !created) return created;
      break;
    case WireGuardBackend::Kernel:
      // CreateLinkFailed shows "Failed to create WireGuard interface"; a
      // link of another kind under this name is named with its kind.
      if (auto created = netlink::create_wireguard_link(ifname_); !created)
        return std::unexpected(netlink_failure(created.error()));
      log_kernel_backend(ifname_);
      break;
  }
  ORVANEL_DEBUG(log_target, "Interface {} created successfully", ifname_);
  return {};
}

WireGuardApi::Result<> WireGuardApi::assign_address(const IpAddrMask& address) const {
  const std::string text = address.display();
  ORVANEL_DEBUG(log_target, "Assigning address {} to interface {}", text, ifname_);
  if (auto added = netlink::add_link_address(ifname_, address); !added)
    return std::unexpected(netlink_failure(added.error()));
  ORVANEL_DEBUG(log_target, "Address {} assigned to interface {} successfully", text, ifname_);
  return {};
}

WireGuardApi::Result<> WireGuardApi::configure_interface(const InterfaceConfiguration& config) const {
  ORVANEL_DEBUG(log_target, "Configuring interface {} with config: {}", ifname_, config.debug());
  ORVANEL_DEBUG(log_target, "Flushing all existing IP addresses from interface {} before assigning a new one", ifname_);
  if (auto flushed = netlink::flush_link_addresses(ifname_); !flushed)
    return std::unexpected(netlink_failure(flushed.error()));
  ORVANEL_DEBUG(log_target, "All existing IP addresses flushed from interface {}", ifname_);

  for (const auto& address : config.addresses) {
    const std::string text = address.display();
    ORVANEL_DEBUG(log_target, "Assigning address {} to interface {}", text, ifname_);
    if (auto assigned = assign_address(address); !assigned) return assigned;
    ORVANEL_DEBUG(log_target, "Address {} assigned to interface {} successfully", text, ifname_);
  }

  ORVANEL_DEBUG(log_target, "Applying the WireGuard host configuration for interface {}", ifname_);
  auto host = Host::from_configuration(config);
  if (!host) return std::unexpected(host.error());
  if (auto applied = detail::set_device_host(ifname_, *host); !applied)
    return std::unexpected(netlink_failure(applied.error()));
  ORVANEL_DEBUG(log_target, "WireGuard host configuration set for interface {}.", ifname_);
  ORVANEL_TRACE(log_target, "WireGuard host configuration: {}", host->debug());

  if (config.mtu) {
    ORVANEL_DEBUG(log_target, "Setting MTU of {} for interface {}", *config.mtu, ifname_);
    if (auto set = netlink::set_link_mtu(ifname_, *config.mtu); !set)
      return std::unexpected(netlink_failure(set.error()));
    // The fixed text of this line ends with an opening brace.
    ORVANEL_DEBUG(log_target, "MTU of {} set for interface {}, value: {{", *config.mtu, ifname_);
  } else {
    ORVANEL_DEBUG(log_target, "Skipping setting the MTU for interface {}, as it has not been provided", ifname_);
  }

  ORVANEL_INFO(log_target,
               "Interface {} has been successfully configured. It has been assigned the following addresses: {}",
               ifname_, debug_list(config.addresses, [](const IpAddrMask& address) { return address.debug(); }));
  ORVANEL_DEBUG(log_target, "Interface {} configured with config: {}", ifname_, config.debug());
  return {};
}

WireGuardApi::Result<> WireGuardApi::add_peer_routing(const std::vector<Peer>& peers) const {
  return orvanel_nuvrel::add_peer_routing(ifname_, peers);
}

WireGuardApi::Result<> WireGuardApi::configure_dns(const std::vector<IpAddr>& nameservers,
                                                   const std::vector<std::string>& search_domains) const {
  if (nameservers.empty()) {
    ORVANEL_WARN(log_target, "Received empty DNS server list. Skipping DNS configuration...");
    return {};
  }
  return set_dns(ifname_, nameservers, search_domains);
}

WireGuardApi::Result<> WireGuardApi::remove_interface() const {
  if (detail::userspace_registered(ifname_)) return detail::remove_userspace_interface(ifname_);
  ORVANEL_DEBUG(log_target, "Removing interface {}. Getting its WireGuard host configuration first...", ifname_);
  auto host = netlink::get_host(ifname_);
  if (!host) {
    // Served by a wireguard-go that an earlier run of the daemon started.
    if (detail::has_control_socket(ifname_)) return detail::remove_userspace_interface(ifname_);
    return std::unexpected(netlink_failure(host.error()));
  }
  ORVANEL_DEBUG(log_target, "WireGuard host configuration read for interface {}", ifname_);
  ORVANEL_TRACE(log_target, "WireGuard host configuration: {}", host->debug());

  if (host->fwmark && *host->fwmark != 0) {
    ORVANEL_DEBUG(log_target, "Cleaning fwmark rules for interface {}", ifname_);
    if (auto cleaned = clean_fwmark_rules(*host->fwmark); !cleaned) return cleaned;
    ORVANEL_DEBUG(log_target, "Fwmark rules cleaned for interface {}", ifname_);
  }

  ORVANEL_DEBUG(log_target, "Performing removal of interface {}", ifname_);
  if (!netlink::delete_wireguard_link(ifname_))
    return std::unexpected(WireGuardApiError::netlink_error("Failed to delete WireGuard interface"));
  ORVANEL_DEBUG(log_target, "Interface {} removed successfully. Clearing the dns...", ifname_);

  if (auto cleared = clear_dns(ifname_); !cleared) return cleared;
  ORVANEL_DEBUG(log_target, "DNS cleared for interface {}", ifname_);
  ORVANEL_INFO(log_target, "Interface {} removed successfully", ifname_);
  return {};
}

WireGuardApi::Result<Host> WireGuardApi::read_interface_data() const {
  ORVANEL_DEBUG(log_target, "Reading host info for interface {}", ifname_);
  auto host = detail::get_device_host(ifname_);
  if (!host) return std::unexpected(netlink_failure(host.error()));
  ORVANEL_DEBUG(log_target, "Host info read for interface {}", ifname_);
  return std::move(*host);
}

}  // namespace orvanel_nuvrel
