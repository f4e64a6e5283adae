#pragma once

// Peer routing (routes, fwmark, policy rules) and DNS through resolvconf.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/error.hpp"
#include "orvanel_nuvrel/host.hpp"
#include "orvanel_nuvrel/net.hpp"

namespace orvanel_nuvrel {

using ApiResult = std::expected<void, WireGuardApiError>;

ApiResult add_peer_routing(std::string_view ifname, const std::vector<Peer>& peers);
// `default_route` has an unspecified address (0.0.0.0/N or ::/N).
ApiResult add_default_route(std::string_view ifname, const IpAddrMask& default_route);
ApiResult clean_fwmark_rules(std::uint32_t fwmark);

// Both refuse an unsafe interface name or search domain before anything
// runs (the validators below).
ApiResult set_dns(std::string_view ifname, const std::vector<IpAddr>& nameservers,
                  const std::vector<std::string>& search_domains);
ApiResult clear_dns(std::string_view ifname);

// Client-supplied texts that reach command lines and resolver input.
// A valid Linux interface name (1-15 bytes, no "/", ":" or white space,
// not "." or "..") that does not begin with "-" and holds no control
// characters.
ApiResult validate_interface_name(std::string_view ifname);
// No white space and no control characters.
ApiResult validate_search_domain(std::string_view domain);

}  // namespace orvanel_nuvrel
