#pragma once

// Peer routing: routes for the peers' allowed IPs, and for a full tunnel the
// fwmark, its routing table and the policy rules.

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/error.hpp"
#include "orvanel_nuvrel/host.hpp"
#include "orvanel_nuvrel/net.hpp"

namespace orvanel_nuvrel {

ApiResult add_peer_routing(std::string_view ifname, const std::vector<Peer>& peers);
// `default_route` has an unspecified address (0.0.0.0/N or ::/N).
ApiResult add_default_route(std::string_view ifname, const IpAddrMask& default_route);
ApiResult clean_fwmark_rules(std::uint32_t fwmark);

}  // namespace orvanel_nuvrel
