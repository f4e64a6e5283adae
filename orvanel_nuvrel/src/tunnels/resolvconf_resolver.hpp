/*
 * Adapts the free functions set_dns and clear_dns to the Resolver interface, keeping no state
 * between calls.
 */
#pragma once

// The host's resolver: resolvconf, under the interface's name.

#include "orvanel_nuvrel/host_operations/dns.hpp"
#include "orvanel_nuvrel/resolver.hpp"

namespace orvanel_nuvrel::detail {

class ResolvconfResolver : public Resolver {
 public:
  ApiResult set_dns(std::string_view ifname, const std::vector<IpAddr>& nameservers,
                    const std::vector<std::string>& search_domains) override {
    // Qualified, because a plain set_dns would find this member and not the free function.
    return orvanel_nuvrel::set_dns(ifname, nameservers, search_domains);
  }
  ApiResult clear_dns(std::string_view ifname) override { return orvanel_nuvrel::clear_dns(ifname); }
};

}  // namespace orvanel_nuvrel::detail
