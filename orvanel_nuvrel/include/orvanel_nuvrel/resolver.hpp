#pragma once

// Resolver: where an interface's DNS servers and search domains go. The
// host's is resolvconf (dns.hpp); tests put a recorder in its place.

#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace orvanel_nuvrel {

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual ApiResult set_dns(std::string_view ifname, const std::vector<IpAddr>& nameservers,
                            const std::vector<std::string>& search_domains) = 0;
  virtual ApiResult clear_dns(std::string_view ifname) = 0;
};

}  // namespace orvanel_nuvrel
