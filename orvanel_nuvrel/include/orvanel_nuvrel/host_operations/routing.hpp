#pragma once

// Peer routing: routes for the peers' allowed IPs, and for a full tunnel the
// fwmark, its routing table and the policy rules.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/model/host.hpp"
#include "orvanel_nuvrel/model/net.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "orvanel_nuvrel/routing_backend.hpp"
#include "orvanel_nuvrel/routing_changes.hpp"

namespace orvanel_nuvrel {

// A full tunnel's rules of one family, once in place: the mark, and the
// family's whole rule list as the kernel holds it then (the tunnel's rules
// module tells its own from it).
struct PlacedRules {
  std::uint32_t fwmark = 0;
  std::vector<netlink::PolicyRule> family_rules;
};

// How peer routing ended, and the full tunnels' rules it placed: those
// placed before a later step failed are there too, so that the caller
// records them and a remove takes them away.
struct RoutingOutcome {
  std::vector<PlacedRules> placed;
  ApiResult result;

  bool has_value() const { return result.has_value(); }
  explicit operator bool() const { return has_value(); }
  const WireGuardApiError& error() const { return result.error(); }
};

RoutingOutcome add_peer_routing(std::string_view ifname, const std::vector<Peer>& peers, RoutingBackend& backend,
                                RoutingChanges& changes);
// `default_route` has an unspecified address (0.0.0.0/N or ::/N).
RoutingOutcome add_default_route(std::string_view ifname, const IpAddrMask& default_route, RoutingBackend& backend,
                                 RoutingChanges& changes);

}  // namespace orvanel_nuvrel
