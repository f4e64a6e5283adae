#include "service/calls/tunnel_catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kestrune::service {

std::expected<TunnelSummary, CatalogError> TunnelCatalog::get(std::string_view name) const {
  auto tunnels = list();
  if (!tunnels) return std::unexpected(tunnels.error());
  const auto found = std::ranges::find(*tunnels, name, &TunnelSummary::name);
  if (found == tunnels->end()) {
    return std::unexpected(
        CatalogError{CatalogError::Kind::NotFound, fmt::format("kestrune-service manages no tunnel {}", name)});
  }
  return std::move(*found);
}

std::expected<std::vector<TunnelSummary>, CatalogError> RecordedTunnelCatalog::list() const {
  using orvanel_nuvrel::netlink::IpVersion;
  std::vector<TunnelSummary> tunnels;
  for (const auto& recorded : host_.tunnels()) {
    TunnelSummary tunnel;
    tunnel.name = recorded.name;
    tunnel.backend = recorded.backend;
    if (recorded.fwmark != 0) tunnel.fwmark = recorded.fwmark;
    tunnel.routes_all_ipv4 = recorded.routes_all(IpVersion::IPv4);
    tunnel.routes_all_ipv6 = recorded.routes_all(IpVersion::IPv6);
    tunnel.dns_set = recorded.dns_set;
    if (recorded.dns_set) tunnel.dns_provider = std::string(orvanel_nuvrel::dns_provider_name(recorded.dns_provider));
    tunnel.created_at = recorded.created_at;
    tunnels.push_back(std::move(tunnel));
  }
  std::ranges::sort(tunnels, {}, &TunnelSummary::name);
  return tunnels;
}

}  // namespace kestrune::service
