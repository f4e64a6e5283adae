/*
 * Copies a parsed file into the protobuf message for the daemon, and later clears the keys from
 * it. The caller builds the request, sends it, then wipes it; wiping overwrites the key fields in
 * place, so the request cannot be sent again afterwards.
 */
#include "ctl/create_request.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/secret_string.hpp"

namespace kestrune::ctl {

client::CreateInterfaceRequest create_request(const InterfaceFile& file, const std::string& interface_name) {
  client::CreateInterfaceRequest request;
  auto& config = *request.mutable_config();
  config.set_name(interface_name);
  config.set_prvkey(std::string(file.private_key_hex.view()));
  config.set_address(fmt::format("{}", fmt::join(file.addresses, ",")));
  // 0 stands for a file without a listen port.
  config.set_port(file.listen_port.value_or(0));
  for (const auto& section : file.peers) {
    auto& peer = *config.add_peers();
    peer.set_public_key(section.public_key_hex);
    if (section.preshared_key_hex) peer.set_preshared_key(std::string(section.preshared_key_hex->view()));
    if (section.endpoint) peer.set_endpoint(*section.endpoint);
    // A keepalive of 0 is treated like an absent one and leaves the field unset.
    if (section.persistent_keepalive.value_or(0) != 0) {
      peer.set_persistent_keepalive_interval(*section.persistent_keepalive);
    }
    for (const auto& ip : section.allowed_ips) peer.add_allowed_ips(ip);
  }
  if (!file.dns.empty()) request.set_dns(fmt::format("{}", fmt::join(file.dns, ",")));
  return request;
}

void wipe_keys(client::CreateInterfaceRequest& request) {
  const auto wipe = [](std::string& text) { base::wipe_bytes(text.data(), text.size()); };
  wipe(*request.mutable_config()->mutable_prvkey());
  for (auto& peer : *request.mutable_config()->mutable_peers()) {
    // Tested first because mutable_preshared_key would mark an absent field as present.
    if (peer.has_preshared_key()) wipe(*peer.mutable_preshared_key());
  }
}

}  // namespace kestrune::ctl
