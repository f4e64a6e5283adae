#include "orvanel_nuvrel/model/host.hpp"

#include <limits>

#include <fmt/format.h>

#include "orvanel_nuvrel/model/debug_format.hpp"

namespace orvanel_nuvrel {
namespace {

constexpr auto number = [](auto value) { return fmt::format("{}", value); };
constexpr auto debug_of = [](const auto& value) { return value.debug(); };

}  // namespace

std::string Timestamp::debug() const {
  return fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", seconds, nanoseconds);
}

std::string Peer::debug() const {
  // The preshared key is a secret and is left out.
  return fmt::format(
      "Peer {{ public_key: {}, protocol_version: {}, endpoint: {}, last_handshake: {}, tx_bytes: {}, rx_bytes: {}, "
      "persistent_keepalive_interval: {}, allowed_ips: {}, .. }}",
      public_key.debug(), debug_optional(protocol_version, number), debug_optional(endpoint, debug_of),
      debug_optional(last_handshake, debug_of), tx_bytes, rx_bytes,
      debug_optional(persistent_keepalive_interval, number), debug_list(allowed_ips, debug_of));
}

// Only the private key can fail, and it is parsed before the Host is made, so no half-filled Host
// comes back. Name, addresses and MTU are not carried over, and fwmark keeps its default.
std::expected<Host, WireGuardApiError> Host::from_configuration(const InterfaceConfiguration& config) {
  auto private_key = Key::parse(config.prvkey.view());
  if (!private_key) return std::unexpected(WireGuardApiError::key_decode(private_key.error()));

  Host host;
  host.listen_port = static_cast<std::uint16_t>(config.port);  // wraps above 65535
  host.private_key = *private_key;
  // Peers are keyed by public key: when two entries share one, the later replaces the earlier as a
  // whole and nothing is merged.
  for (const Peer& peer : config.peers) host.peers.insert_or_assign(peer.public_key, peer);
  return host;
}

std::string Host::debug() const {
  // The private key is a secret and is left out.
  std::string peer_map = "{";
  for (const auto& [key, peer] : peers) {
    // A size of 1 means only the opening brace is there, so the first entry gets no comma.
    if (peer_map.size() > 1) peer_map += ", ";
    peer_map += key.debug() + ": " + peer.debug();
  }
  peer_map += "}";
  return fmt::format("Host {{ listen_port: {}, fwmark: {}, peers: {}, .. }}", listen_port,
                     debug_optional(fwmark, number), peer_map);
}

std::string InterfaceConfiguration::debug() const { return debug(std::numeric_limits<std::size_t>::max()); }

std::string InterfaceConfiguration::debug(std::size_t peers_budget) const {
  // `prvkey` is a secret and is left out.
  return fmt::format("InterfaceConfiguration {{ name: {}, addresses: {}, port: {}, peers: {}, mtu: {}, .. }}",
                     debug_quote(name), debug_list(addresses, debug_of), port,
                     debug_list_within(peers, debug_of, peers_budget), debug_optional(mtu, number));
}

}  // namespace orvanel_nuvrel
