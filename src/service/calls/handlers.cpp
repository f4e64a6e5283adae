#include "service/calls/handlers.hpp"

#include <utility>
#include <vector>

#include "orvanel_nuvrel/host_operations/validation.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"
#include "service/calls/conversion.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {
namespace {

using orvanel_nuvrel::WireGuardApiError;

// Logs a failed step at ERROR and answers the same text.
CallStatus failed_step(std::string message) {
  // Logged before the move, which leaves the string's content unspecified.
  SERVICE_ERROR("{}", message);
  return CallStatus::internal(std::move(message));
}

std::string servers_form(const std::vector<orvanel_nuvrel::IpAddr>& servers) {
  return orvanel_nuvrel::debug_list(servers, [](const auto& server) { return server.display(); });
}

// Domains are free text from the client, so they are quoted; servers have been through the address
// parser.
std::string domains_form(const std::vector<std::string>& domains) {
  return orvanel_nuvrel::debug_list(domains, [](const auto& domain) { return orvanel_nuvrel::debug_quote(domain); });
}

// The client's input was refused: logged, and answered with the library's
// own text.
CallStatus refused_input(const WireGuardApiError& error) {
  auto message = error.display();
  SERVICE_ERROR("{}", message);
  return CallStatus::invalid_argument(std::move(message));
}

// The last step of a creation. No server means success even when there are search domains:
// "corp.example" alone splits into no server and one domain, and the library is not called.
CallStatus configure_dns(const orvanel_nuvrel::WireGuardApi& api, const std::string& name, const DnsSettings& dns) {
  if (dns.servers.empty()) {
    SERVICE_DEBUG("No DNS configuration provided for interface {}, skipping DNS configuration", name);
    return CallStatus::ok();
  }
  SERVICE_DEBUG("The following DNS servers will be set: {}, search domains: {}", servers_form(dns.servers),
                domains_form(dns.search_domains));
  if (auto done = api.configure_dns(dns.servers, dns.search_domains); !done) {
    return failed_step(
        fmt::format("Failed to configure DNS for WireGuard interface {}: {}", name, done.error().display()));
  }
  return CallStatus::ok();
}

}  // namespace

std::optional<CallStatus> refuse_bad_name(std::string_view name) {
  if (auto valid = orvanel_nuvrel::validate_interface_name(name); !valid) return refused_input(valid.error());
  return std::nullopt;
}

std::expected<orvanel_nuvrel::WireGuardApi, CallStatus> setup_wireguard_api(orvanel_nuvrel::HostContext& host,
                                                                            const std::string& name) {
  auto api = orvanel_nuvrel::WireGuardApi::create(host, name);
  // Has to come before the general check, which would answer Internal for refused input too.
  if (!api && api.error().refuses_input()) return std::unexpected(refused_input(api.error()));
  if (!api) {
    return std::unexpected(failed_step(
        fmt::format("Failed to setup kernel WireGuard API for interface {}: {}", name, api.error().display())));
  }
  return std::move(*api);
}

CallStatus create_interface(orvanel_nuvrel::HostContext& host, client::CreateInterfaceRequest request) {
  SERVICE_DEBUG("Received a request to create a new interface");
  if (!request.has_config()) {
    return {CallStatus::Code::InvalidArgument, "Missing interface config in request"};
  }
  auto converted = interface_configuration_from_message(std::move(*request.mutable_config()));
  if (!converted) {
    SERVICE_ERROR("{}", converted.error().message);
    return {CallStatus::Code::InvalidArgument, converted.error().message};
  }
  const auto& config = *converted;
  const auto& name = config.name;
  if (auto refused = refuse_bad_name(name)) return *refused;

  const Span span("create_interface", Level::Info, {{"interface_name", name}});
  const SpanGuard entered(span);

  // Split early so that unsafe search domains are refused before the host
  // is touched; the split is reported where the DNS step begins. Without a
  // server the domains are dropped unused, so they are not checked then.
  const auto dns = split_dns(request.dns());
  // A remove of this name waits until the create is done, and the other way round.
  const auto hold = host.hold_name(name);
  auto api = setup_wireguard_api(host, name);
  if (!api) return api.error();
  if (!dns.servers.empty()) {
    if (auto safe = orvanel_nuvrel::validate_search_domains(dns.search_domains); !safe)
      return refused_input(safe.error());
  }

  SERVICE_DEBUG("Creating new interface {}", name);
  if (auto done = api->create_interface(); !done) {
    return failed_step(fmt::format("Failed to create WireGuard interface {}: {}", name, done.error().display()));
  }
  SERVICE_DEBUG("Done creating a new interface {}", name);

  SERVICE_DEBUG("Preparing DNS configuration for interface {}", name);
  SERVICE_DEBUG("DNS configuration for interface {}: DNS: {}, Search domains: {}", name, servers_form(dns.servers),
                domains_form(dns.search_domains));

  if (auto done = api->configure_interface(config); !done) {
    return failed_step(fmt::format("Failed to configure WireGuard interface {}: {}", name, done.error().display()));
  }

  SERVICE_DEBUG("Configuring interface {} routing", name);
  if (auto done = api->add_peer_routing(config.peers); !done) {
    return failed_step(
        fmt::format("Failed to configure routing for WireGuard interface {}: {}", name, done.error().display()));
  }

  if (auto status = configure_dns(*api, name, dns); !status.is_ok()) return status;

  SERVICE_DEBUG("Finished creating a new interface {}", name);
  return CallStatus::ok();
}

CallStatus remove_interface(orvanel_nuvrel::HostContext& host, const client::RemoveInterfaceRequest& request) {
  SERVICE_DEBUG("Received a request to remove an interface");
  const auto& name = request.interface_name();
  if (auto refused = refuse_bad_name(name)) return *refused;
  const Span span("remove_interface", Level::Info, {{"interface_name", name}});
  const SpanGuard entered(span);

  SERVICE_DEBUG("Removing interface {}", name);
  const auto hold = host.hold_name(name);
  auto api = setup_wireguard_api(host, name);
  if (!api) return api.error();

  SERVICE_DEBUG("Cleaning up interface {} routing", name);
  if (auto done = api->remove_interface(); !done) {
    return failed_step(fmt::format("Failed to remove WireGuard interface {}: {}", name, done.error().display()));
  }
  SERVICE_DEBUG("Finished removing interface {}", name);
  return CallStatus::ok();
}

}  // namespace kestrune::service
