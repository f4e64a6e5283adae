#include "tunnels/tunnel_cleanup.hpp"

#include "orvanel_nuvrel/log.hpp"
#include "tunnels/tunnel_guarding.hpp"

namespace orvanel_nuvrel::detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::wgapi_linux";

// The DNS the record says was handed to `provider`, withdrawn.
ApiResult clear_dns_of(TunnelCleanupHost& host, const TunnelRecord& tunnel, DnsProvider provider) {
  if (!tunnel.dns_set || tunnel.dns_provider != provider) return {};
  if (auto cleared = host.resolver().clear_dns(tunnel.name, provider); !cleared) return cleared;
  return host.record_dns_cleared(tunnel.name);
}

ApiResult remove_rules(TunnelCleanupHost& host, const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others,
                       RecordedDevice device) {
  if (tunnel.rules.empty()) return {};
  ORVANEL_DEBUG(log_target, "Cleaning fwmark rules for interface {}", tunnel.name);
  if (auto removed = tunnel_rules::remove(tunnel, others, host.routing(), host.routing_changes(), device); !removed)
    return removed;
  if (auto noted = host.record_rules_removed(tunnel.name); !noted) return noted;
  ORVANEL_DEBUG(log_target, "Fwmark rules cleaned for interface {}", tunnel.name);
  return {};
}

ApiResult remove_guard(TunnelCleanupHost& host, const TunnelRecord& tunnel) {
  if (tunnel.guard_tables.empty()) return {};
  if (auto removed = remove_guard_tables(tunnel, host.guard()); !removed) return removed;
  return host.record_guard_tables_removed(tunnel.name);
}

ApiResult remove_device(TunnelCleanupHost& host, std::string_view ifname) {
  ORVANEL_DEBUG(log_target, "Performing removal of interface {}", ifname);
  if (auto removed = host.serving(ifname).remove(ifname); !removed) return removed;
  if (auto noted = host.record_device_removed(ifname); !noted) return noted;
  ORVANEL_DEBUG(log_target, "Interface {} removed successfully. Clearing the dns...", ifname);
  return {};
}

}  // namespace

ApiResult clean_up_tunnel(TunnelCleanupHost& host, const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others,
                          RecordedDevice device) {
  ApiResult cleaned = clear_dns_of(host, tunnel, DnsProvider::Resolved);
  if (cleaned) cleaned = remove_rules(host, tunnel, others, device);
  if (cleaned) cleaned = remove_guard(host, tunnel);
  if (device == RecordedDevice::Gone) {
    host.serving(tunnel.name).release_gone(tunnel.name);
  } else if (cleaned) {
    cleaned = remove_device(host, tunnel.name);
  }
  if (cleaned) cleaned = clear_dns_of(host, tunnel, DnsProvider::Resolvconf);
  if (cleaned) {
    ORVANEL_DEBUG(log_target, "DNS cleared for interface {}", tunnel.name);
    cleaned = host.forget(tunnel.name);
  }
  return cleaned;
}

}  // namespace orvanel_nuvrel::detail
