#include "tunnels/tunnel_guarding.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel::detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::utils";
constexpr netlink::IpVersion both_versions[] = {netlink::IpVersion::IPv4, netlink::IpVersion::IPv6};

std::string_view family_name(netlink::IpVersion version) {
  return version == netlink::IpVersion::IPv4 ? "IPv4" : "IPv6";
}

}  // namespace

std::vector<netlink::IpVersion> guard_full_tunnel(const TunnelRecord& tunnel, TunnelGuard& guard,
                                                  RecordedTable recorded_table) {
  const std::string_view ifname = tunnel.name;
  std::vector<netlink::IpVersion> guarded;
  std::vector<std::string_view> unguarded;
  std::optional<WireGuardApiError> reason;
  for (const auto version : both_versions) {
    if (!tunnel.routes_all(version)) continue;
    const bool recorded = std::ranges::find(tunnel.guard_tables, version) != tunnel.guard_tables.end();
    if (recorded && recorded_table == RecordedTable::KeepPresent && guard.present(ifname, version)) {
      guarded.push_back(version);
      continue;
    }
    // A recorded table that went missing is made anew, never taken from
    // whoever made one of that name since.
    const auto write =
        recorded && recorded_table == RecordedTable::Rebuild ? GuardTableWrite::Replace : GuardTableWrite::New;
    if (auto added = guard.add(ifname, version, tunnel.fwmark, write); !added) {
      unguarded.push_back(family_name(version));
      if (!reason) reason = added.error();
      continue;
    }
    ORVANEL_DEBUG(log_target, "Added the {} nftables table {} of interface {}", family_name(version),
                  guard_table_name(ifname), ifname);
    guarded.push_back(version);
  }
  if (reason) {
    ORVANEL_WARN(log_target,
                 "Interface {} routes all traffic without an nftables table of its own ({}; packets for its addresses "
                 "from other interfaces are not dropped): {}",
                 ifname, fmt::join(unguarded, ", "), reason->display());
  }
  return guarded;
}

ApiResult remove_guard_tables(const TunnelRecord& tunnel, TunnelGuard& guard) {
  for (const auto version : tunnel.guard_tables) {
    if (auto removed = guard.remove(tunnel.name, version); !removed) return removed;
  }
  return {};
}

}  // namespace orvanel_nuvrel::detail
