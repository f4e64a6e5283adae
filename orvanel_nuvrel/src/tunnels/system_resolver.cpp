#include "tunnels/system_resolver.hpp"

#include "orvanel_nuvrel/host_operations/dependencies.hpp"
#include "orvanel_nuvrel/host_operations/dns.hpp"
#include "orvanel_nuvrel/host_operations/validation.hpp"
#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel {

std::string_view dns_provider_name(DnsProvider provider) {
  return provider == DnsProvider::Resolvconf ? "resolvconf" : "systemd-resolved";
}

std::optional<DnsProvider> dns_provider_from_name(std::string_view name) {
  if (name == "resolvconf") return DnsProvider::Resolvconf;
  if (name == "systemd-resolved") return DnsProvider::Resolved;
  return std::nullopt;
}

namespace detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::utils";
constexpr std::string_view no_provider =
    "no resolvconf command, and systemd-resolved does not answer on the system bus";

}  // namespace

std::expected<DnsProvider, WireGuardApiError> SystemResolver::set_dns(std::string_view ifname,
                                                                      const std::vector<IpAddr>& nameservers,
                                                                      const std::vector<std::string>& search_domains,
                                                                      bool routes_all) {
  // A bad name or domain is the caller's to mend, whichever provider is
  // there (or none).
  if (auto valid = validate_interface_name(ifname); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_search_domains(search_domains); !valid) return std::unexpected(valid.error());

  if (locate_command("resolvconf")) {
    if (auto set = orvanel_nuvrel::set_dns(ifname, nameservers, search_domains); !set)
      return std::unexpected(set.error());
    return DnsProvider::Resolvconf;
  }
  if (!resolved_.answers()) {
    ORVANEL_WARN(log_target, "DNS of interface {} cannot be set: {}", ifname, no_provider);
    return std::unexpected(WireGuardApiError::dns_error(std::string(no_provider)));
  }
  ORVANEL_DEBUG(log_target, "No resolvconf command; the DNS of interface {} goes to systemd-resolved", ifname);
  if (auto set = resolved_.set_link_dns(ifname, nameservers, search_domains, routes_all); !set)
    return std::unexpected(set.error());
  return DnsProvider::Resolved;
}

ApiResult SystemResolver::clear_dns(std::string_view ifname, DnsProvider provider) {
  if (provider == DnsProvider::Resolved) return resolved_.revert_link(ifname);
  return orvanel_nuvrel::clear_dns(ifname);
}

}  // namespace detail
}  // namespace orvanel_nuvrel
