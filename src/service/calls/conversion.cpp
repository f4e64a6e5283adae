#include "service/calls/conversion.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace kestrune::service {
namespace {

namespace hostlib = orvanel_nuvrel;

// UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Strips Unicode white space from both ends. Matching whole UTF-8 sequences
// is exact: a lead byte never occurs inside another character.
std::string_view trim(std::string_view text) {
  const auto leading = [&] {
    return std::find_if(white_space.begin(), white_space.end(), [&](auto ws) { return text.starts_with(ws); });
  };
  const auto trailing = [&] {
    return std::find_if(white_space.begin(), white_space.end(), [&](auto ws) { return text.ends_with(ws); });
  };
  for (auto ws = leading(); ws != white_space.end(); ws = leading()) text.remove_prefix(ws->size());
  for (auto ws = trailing(); ws != white_space.end(); ws = trailing()) text.remove_suffix(ws->size());
  return text;
}

// Every comma-separated piece, trimmed; the empty text is one empty piece.
std::vector<std::string_view> trimmed_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    pieces.push_back(trim(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

// Unparsable entries are dropped without a report.
std::vector<hostlib::IpAddrMask> address_list(std::string_view text) {
  std::vector<hostlib::IpAddrMask> addresses;
  for (const std::string_view piece : trimmed_pieces(text)) {
    if (auto address = hostlib::IpAddrMask::parse(piece)) addresses.push_back(*address);
  }
  return addresses;
}

std::unexpected<ConversionError> failure(std::string message) {
  return std::unexpected(ConversionError{std::move(message)});
}

}  // namespace

std::expected<hostlib::InterfaceConfiguration, ConversionError> interface_configuration_from_message(
    client::InterfaceConfig message) {
  hostlib::InterfaceConfiguration config{
      .name = std::move(*message.mutable_name()),
      // Taken over and wiped in the message: the key's text lives on only in
      // the configuration, which wipes it when freed.
      .prvkey = std::move(*message.mutable_prvkey()),
      .addresses = address_list(message.address()),
      .port = message.port(),
      .peers = {},
      .mtu = std::nullopt,  // the protocol carries no MTU
  };
  config.peers.reserve(static_cast<std::size_t>(message.peers_size()));
  for (const client::Peer& peer_message : message.peers()) {
    auto peer = peer_from_message(peer_message);
    if (!peer) return std::unexpected(std::move(peer.error()));
    config.peers.push_back(std::move(*peer));
  }
  return config;
}

std::expected<hostlib::Peer, ConversionError> peer_from_message(const client::Peer& message) {
  hostlib::Peer peer;

  // Keys travel as hex only; the key text itself never enters a message.
  auto public_key = hostlib::Key::from_hex(message.public_key());
  if (!public_key) return failure("Failed to parse public key");
  peer.public_key = *public_key;

  if (message.has_preshared_key()) {
    auto preshared_key = hostlib::Key::from_hex(message.preshared_key());
    if (!preshared_key) return failure("Failed to parse preshared key");
    peer.preshared_key = *preshared_key;
  }

  if (message.has_protocol_version()) peer.protocol_version = message.protocol_version();

  if (message.has_endpoint()) {
    peer.endpoint = hostlib::SocketAddr::parse(message.endpoint());
    if (!peer.endpoint) return failure("Failed to parse endpoint address: " + message.endpoint());
  }

  if (message.has_last_handshake()) {
    // Seconds beyond what an instant can hold are clamped to its last second.
    constexpr std::uint64_t max_seconds = std::numeric_limits<std::int64_t>::max();
    peer.last_handshake = hostlib::Timestamp{
        .seconds = static_cast<std::int64_t>(std::min(message.last_handshake(), max_seconds)), .nanoseconds = 0};
  }

  peer.tx_bytes = message.tx_bytes();
  peer.rx_bytes = message.rx_bytes();

  // An interval that does not fit 16 bits means no keepalive, not a failure.
  if (message.has_persistent_keepalive_interval() &&
      message.persistent_keepalive_interval() <= std::numeric_limits<std::uint16_t>::max()) {
    peer.persistent_keepalive_interval = static_cast<std::uint16_t>(message.persistent_keepalive_interval());
  }

  peer.allowed_ips.reserve(static_cast<std::size_t>(message.allowed_ips_size()));
  for (const std::string& text : message.allowed_ips()) {
    auto allowed_ip = hostlib::IpAddrMask::parse(text);  // as received: not trimmed
    if (!allowed_ip) return failure("Failed to parse allowed IP: " + text);
    peer.allowed_ips.push_back(*allowed_ip);
  }
  return peer;
}

client::Peer peer_to_message(hostlib::Peer peer) {
  client::Peer message;
  message.set_public_key(peer.public_key.to_hex());
  if (peer.preshared_key) message.set_preshared_key(peer.preshared_key->to_hex());
  if (peer.protocol_version) message.set_protocol_version(*peer.protocol_version);
  if (peer.endpoint) message.set_endpoint(peer.endpoint->display());
  if (peer.last_handshake) {
    // Whole seconds; an instant before the epoch has none to report.
    message.set_last_handshake(static_cast<std::uint64_t>(std::max<std::int64_t>(peer.last_handshake->seconds, 0)));
  }
  message.set_tx_bytes(peer.tx_bytes);
  message.set_rx_bytes(peer.rx_bytes);
  if (peer.persistent_keepalive_interval) {
    message.set_persistent_keepalive_interval(*peer.persistent_keepalive_interval);
  }
  for (const hostlib::IpAddrMask& allowed_ip : peer.allowed_ips) message.add_allowed_ips(allowed_ip.display());
  return message;
}

client::InterfaceData interface_data_from_host(hostlib::Host host) {
  client::InterfaceData message;
  message.set_listen_port(host.listen_port);
  for (auto& [key, peer] : host.peers) *message.add_peers() = peer_to_message(std::move(peer));
  return message;
}

DnsSettings split_dns(std::string_view dns) {
  DnsSettings settings;
  for (const std::string_view piece : trimmed_pieces(dns)) {
    // Only a whole IP address is a server; anything else, even "", is a domain.
    if (auto server = hostlib::IpAddr::parse(piece)) {
      settings.servers.push_back(*server);
    } else {
      settings.search_domains.emplace_back(piece);
    }
  }
  return settings;
}

}  // namespace kestrune::service
