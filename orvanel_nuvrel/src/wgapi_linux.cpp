#include "orvanel_nuvrel/wgapi_linux.hpp"

#include <string_view>

#include <fmt/format.h>

#include "host_operations/failure.hpp"
#include "orvanel_nuvrel/host_operations/dependencies.hpp"
#include "orvanel_nuvrel/host_operations/routing.hpp"
#include "orvanel_nuvrel/host_operations/validation.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"

namespace orvanel_nuvrel {
namespace {

using detail::netlink_failure;

constexpr std::string_view log_target = "orvanel_nuvrel::wgapi_linux";

}  // namespace

// Both checks pass before the object is made, so its methods use `ifname_` without checking it
// again. They all work through `host`, which must therefore outlive the object.
WireGuardApi::Result<WireGuardApi> WireGuardApi::create(HostContext& host, std::string ifname) {
  // The name is checked before the search path: it comes from the client
  // and ends up in command lines, and a bad name is the clearer answer.
  if (auto valid = validate_interface_name(ifname); !valid) return std::unexpected(valid.error());
  if (auto found = check_dependencies(); !found) return std::unexpected(found.error());
  return WireGuardApi(host, std::move(ifname));
}

WireGuardApi::Result<> WireGuardApi::create_interface() const {
  ORVANEL_DEBUG(log_target, "Creating interface {}", ifname_);
  if (auto created = host_->create_device(ifname_); !created) return std::unexpected(created.error());
  ORVANEL_DEBUG(log_target, "Interface {} created successfully", ifname_);
  return {};
}

// Adds to the addresses the interface already has; `configure_interface` flushes the old ones
// before it calls this.
WireGuardApi::Result<> WireGuardApi::assign_address(const IpAddrMask& address) const {
  const std::string text = address.display();
  ORVANEL_DEBUG(log_target, "Assigning address {} to interface {}", text, ifname_);
  if (auto added = host_->serving(ifname_).add_address(ifname_, address); !added)
    return std::unexpected(netlink_failure(added.error()));
  ORVANEL_DEBUG(log_target, "Address {} assigned to interface {} successfully", text, ifname_);
  return {};
}

WireGuardApi::Result<> WireGuardApi::configure_interface(const InterfaceConfiguration& config) const {
  ORVANEL_DEBUG(log_target, "Configuring interface {} with config: {}", ifname_, config.debug(log::value_text_budget));
  ORVANEL_DEBUG(log_target, "Flushing all existing IP addresses from interface {} before assigning a new one", ifname_);
  DeviceBackend& device = host_->serving(ifname_);
  if (auto flushed = device.flush_addresses(ifname_); !flushed)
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
  if (auto applied = device.set_host(ifname_, *host); !applied)
    return std::unexpected(netlink_failure(applied.error()));
  ORVANEL_DEBUG(log_target, "WireGuard host configuration set for interface {}.", ifname_);
  ORVANEL_TRACE(log_target, "WireGuard host configuration: {}", host->debug());

  if (config.mtu) {
    ORVANEL_DEBUG(log_target, "Setting MTU of {} for interface {}", *config.mtu, ifname_);
    if (auto set = device.set_mtu(ifname_, *config.mtu); !set) return std::unexpected(netlink_failure(set.error()));
    // The fixed text of this line ends with an opening brace.
    ORVANEL_DEBUG(log_target, "MTU of {} set for interface {}, value: {{", *config.mtu, ifname_);
  } else {
    ORVANEL_DEBUG(log_target, "Skipping setting the MTU for interface {}, as it has not been provided", ifname_);
  }

  ORVANEL_INFO(log_target,
               "Interface {} has been successfully configured. It has been assigned the following addresses: {}",
               ifname_, debug_list(config.addresses, [](const IpAddrMask& address) { return address.debug(); }));
  ORVANEL_DEBUG(log_target, "Interface {} configured with config: {}", ifname_, config.debug(log::value_text_budget));
  return {};
}

WireGuardApi::Result<> WireGuardApi::add_peer_routing(const std::vector<Peer>& peers) const {
  auto routed = orvanel_nuvrel::add_peer_routing(ifname_, peers, host_->routing(), host_->routing_changes());
  // Rules placed before a later step failed are recorded too: a remove
  // takes them away.
  for (const auto& placed : routed.placed) {
    if (auto noted = host_->record_full_tunnel(ifname_, placed.fwmark, placed.family_rules); !noted) return noted;
  }
  if (!routed.result) return routed.result;
  return host_->guard_full_tunnel(ifname_);
}

WireGuardApi::Result<> WireGuardApi::configure_dns(const std::vector<IpAddr>& nameservers,
                                                   const std::vector<std::string>& search_domains) const {
  if (nameservers.empty()) {
    ORVANEL_WARN(log_target, "Received empty DNS server list. Skipping DNS configuration...");
    return {};
  }
  const auto record = host_->tunnel(ifname_);
  const bool routes_all =
      record && (record->routes_all(netlink::IpVersion::IPv4) || record->routes_all(netlink::IpVersion::IPv6));
  auto provider = host_->resolver().set_dns(ifname_, nameservers, search_domains, routes_all);
  if (!provider) return std::unexpected(provider.error());
  return host_->record_dns(ifname_, *provider);
}

WireGuardApi::Result<> WireGuardApi::remove_interface() const {
  // Only what this daemon created is removed, and only what it recorded.
  // The claim keeps the link and rule monitor off the tunnel from before
  // its first rule goes until its record is gone.
  const auto removal = host_->begin_removal(ifname_);
  const auto record = host_->tunnel(ifname_);
  if (!removal || !record) {
    return std::unexpected(WireGuardApiError::interface(
        fmt::format("interface {} was not created by this daemon; it is left as it is", ifname_)));
  }
  ORVANEL_DEBUG(log_target, "Removing interface {}. Getting its WireGuard host configuration first...", ifname_);
  if (auto host = host_->serving(ifname_).get_host(ifname_)) {
    ORVANEL_DEBUG(log_target, "WireGuard host configuration read for interface {}", ifname_);
    ORVANEL_TRACE(log_target, "WireGuard host configuration: {}", host->debug());
  } else {
    // Gone behind the daemon's back (deleted, or its wireguard-go died):
    // what it left on the host is still in the record.
    ORVANEL_DEBUG(log_target, "Interface {} cannot be read ({}); removing what its record holds", ifname_,
                  host.error().display());
  }

  if (auto removed = host_->remove_tunnel(*record); !removed) return removed;
  ORVANEL_INFO(log_target, "Interface {} removed successfully", ifname_);
  return {};
}

WireGuardApi::Result<Host> WireGuardApi::read_interface_data() const {
  ORVANEL_DEBUG(log_target, "Reading host info for interface {}", ifname_);
  auto host = host_->serving(ifname_).get_host(ifname_);
  if (!host) return std::unexpected(netlink_failure(host.error()));
  ORVANEL_DEBUG(log_target, "Host info read for interface {}", ifname_);
  // The backend's result and this method's are separate objects, so the host is moved across
  // instead of copied.
  return std::move(*host);
}

}  // namespace orvanel_nuvrel
