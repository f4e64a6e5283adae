#include "ctl/create_request.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrune::ctl {

client::CreateInterfaceRequest create_request(const InterfaceFile& file, const std::string& interface_name) {
  client::CreateInterfaceRequest request;
  auto& config = *request.mutable_config();
  config.set_name(interface_name);
  config.set_prvkey(file.private_key_hex);
  config.set_address(fmt::format("{}", fmt::join(file.addresses, ",")));
  config.set_port(file.listen_port.value_or(0));
  for (const auto& section : file.peers) {
    auto& peer = *config.add_peers();
    peer.set_public_key(section.public_key_hex);
    if (section.preshared_key_hex) peer.set_preshared_key(*section.preshared_key_hex);
    if (section.endpoint) peer.set_endpoint(*section.endpoint);
    if (section.persistent_keepalive.value_or(0) != 0) {
      peer.set_persistent_keepalive_interval(*section.persistent_keepalive);
    }
    for (const auto& ip : section.allowed_ips) peer.add_allowed_ips(ip);
  }
  if (!file.dns.empty()) request.set_dns(fmt::format("{}", fmt::join(file.dns, ",")));
  return request;
}

}  // namespace kestrune::ctl
