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
#include "orvanel_nuvrel/tunnel_record.hpp"

namespace orvanel_nuvrel {

ApiResult add_peer_routing(std::string_view ifname, const std::vector<Peer>& peers, RoutingBackend& backend);
// `default_route` has an unspecified address (0.0.0.0/N or ::/N).
ApiResult add_default_route(std::string_view ifname, const IpAddrMask& default_route, RoutingBackend& backend);

// Deletes the rules the tunnel's record holds, each only while the kernel
// still holds it with the recorded priority and shape: the family's shared
// main-table rule stays while another of `others` routes all of that
// family, or another program's full tunnel on a live device leans on it.
// A rule of any other program is never touched.
ApiResult remove_recorded_rules(const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others,
                                RoutingBackend& backend);

}  // namespace orvanel_nuvrel
