#pragma once

// An interface's DNS servers and search domains, handed to resolvconf.

#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/error.hpp"
#include "orvanel_nuvrel/net.hpp"

namespace orvanel_nuvrel {

// Both refuse an unsafe interface name or search domain before anything
// runs (see validation.hpp).
ApiResult set_dns(std::string_view ifname, const std::vector<IpAddr>& nameservers,
                  const std::vector<std::string>& search_domains);
ApiResult clear_dns(std::string_view ifname);

}  // namespace orvanel_nuvrel
