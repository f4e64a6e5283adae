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
#include "orvanel_nuvrel/routing_backend.hpp"

namespace orvanel_nuvrel {

ApiResult add_peer_routing(std::string_view ifname, const std::vector<Peer>& peers, RoutingBackend& backend);
// `default_route` has an unspecified address (0.0.0.0/N or ::/N).
ApiResult add_default_route(std::string_view ifname, const IpAddrMask& default_route, RoutingBackend& backend);

}  // namespace orvanel_nuvrel
