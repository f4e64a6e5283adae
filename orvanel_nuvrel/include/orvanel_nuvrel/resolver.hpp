#pragma once

// Resolver: where an interface's DNS servers and search domains go. The
// host's is resolvconf where the command exists, systemd-resolved over
// D-Bus where it does not (system_resolver.hpp); tests put a recorder in
// its place.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace orvanel_nuvrel {

// Who took an interface's DNS. The tunnel record keeps it, so that a remove
// withdraws the DNS through the same one, whatever the host has by then.
enum class DnsProvider : std::uint8_t { Resolvconf, Resolved };

// "resolvconf" or "systemd-resolved": the record's and the operator's text.
std::string_view dns_provider_name(DnsProvider provider);
std::optional<DnsProvider> dns_provider_from_name(std::string_view name);

class Resolver {
 public:
  virtual ~Resolver() = default;
  // `routes_all`: the tunnel takes all traffic of a family, so its DNS
  // servers should answer every lookup too. The result names the provider
  // that took the DNS.
  virtual std::expected<DnsProvider, WireGuardApiError> set_dns(std::string_view ifname,
                                                                const std::vector<IpAddr>& nameservers,
                                                                const std::vector<std::string>& search_domains,
                                                                bool routes_all) = 0;
  virtual ApiResult clear_dns(std::string_view ifname, DnsProvider provider) = 0;
};

}  // namespace orvanel_nuvrel
