// A CreateInterfaceRequest body as a client may send it: protobuf decoding,
// conversion into an InterfaceConfiguration and the Host built from it, the
// road of every create call before the kernel is involved.

#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "client.pb.h"
#include "fuzz_check.hpp"
#include "orvanel_nuvrel/host.hpp"
#include "service/conversion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Invalid UTF-8 in a string field is a normal refusal here, not news.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  client::CreateInterfaceRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) return 0;
  if (!request.has_config()) return 0;
  (void)kestrune::service::split_dns(request.dns());

  const client::InterfaceConfig message = request.config();
  auto config = kestrune::service::interface_configuration_from_message(message);
  if (!config) {
    FUZZ_CHECK(!config.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(config->name == message.name());
  FUZZ_CHECK(config->peers.size() == static_cast<std::size_t>(message.peers_size()));
  // Every peer read back from a host converts to a message that converts
  // back to the same peer.
  for (const auto& peer : config->peers) {
    const auto again = kestrune::service::peer_from_message(kestrune::service::peer_to_message(peer));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->public_key == peer.public_key && again->allowed_ips == peer.allowed_ips);
  }

  const auto host = orvanel_nuvrel::Host::from_configuration(*config);
  if (host) {
    FUZZ_CHECK(host->listen_port == static_cast<std::uint16_t>(config->port));
    FUZZ_CHECK(host->peers.size() <= config->peers.size());
    // Secrets stay out of the forms that reach log lines: with every secret
    // replaced, the debug forms read exactly the same. (Comparing forms
    // rather than searching them for the key text: a client may well put
    // that text in a field that is printed, such as the name.)
    auto blind_config = *config;
    blind_config.prvkey = "-";
    for (auto& peer : blind_config.peers) {
      if (peer.preshared_key) peer.preshared_key = orvanel_nuvrel::Key{};
    }
    FUZZ_CHECK(blind_config.debug() == config->debug());
    auto blind_host = *host;
    blind_host.private_key = orvanel_nuvrel::Key{};
    for (auto& [key, peer] : blind_host.peers) {
      if (peer.preshared_key) peer.preshared_key = orvanel_nuvrel::Key{};
    }
    FUZZ_CHECK(blind_host.debug() == host->debug());
  }
  return 0;
}
