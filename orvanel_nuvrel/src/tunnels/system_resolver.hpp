#pragma once

// The host's resolver. resolvconf, where the command is on the search path
// (what the desktop client has always had); otherwise systemd-resolved over
// D-Bus, where it answers on the bus. A remove goes through the provider
// that took the DNS, as the tunnel record names it.

#include <string>

#include "host_operations/resolved_dns.hpp"
#include "orvanel_nuvrel/resolver.hpp"

namespace orvanel_nuvrel::detail {

class SystemResolver : public Resolver {
 public:
  // `bus_address`: where systemd-resolved is asked; empty: the system bus.
  explicit SystemResolver(std::string bus_address = {}) : resolved_(std::move(bus_address)) {}

  std::expected<DnsProvider, WireGuardApiError> set_dns(std::string_view ifname, const std::vector<IpAddr>& nameservers,
                                                        const std::vector<std::string>& search_domains,
                                                        bool routes_all) override;
  ApiResult clear_dns(std::string_view ifname, DnsProvider provider) override;

 private:
  ResolvedBus resolved_;
};

}  // namespace orvanel_nuvrel::detail
