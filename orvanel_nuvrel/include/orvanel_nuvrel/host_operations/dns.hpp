#pragma once

// An interface's DNS servers and search domains, handed to resolvconf.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/host_operations/command_time_limit.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace orvanel_nuvrel {

// Both refuse an unsafe interface name or search domain before anything
// runs (see validation.hpp). resolvconf gets `time_limit` (see
// command_time_limit.hpp); past it set_dns fails with DnsError and
// clear_dns with CommandExecutionFailed, both naming the command and the
// limit.
ApiResult set_dns(std::string_view ifname, const std::vector<IpAddr>& nameservers,
                  const std::vector<std::string>& search_domains,
                  std::chrono::milliseconds time_limit = command_time_limit);
ApiResult clear_dns(std::string_view ifname, std::chrono::milliseconds time_limit = command_time_limit);

}  // namespace orvanel_nuvrel
