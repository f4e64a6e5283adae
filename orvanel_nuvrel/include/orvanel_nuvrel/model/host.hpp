#pragma once

// Peer, Host and InterfaceConfiguration: a device's state and what to apply to it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/secret_string.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/model/key.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace orvanel_nuvrel {

// A point in time as seconds and nanoseconds since the Unix epoch.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  bool is_unix_epoch() const { return seconds == 0 && nanoseconds == 0; }
  std::string debug() const;  // SystemTime { tv_sec: 1, tv_nsec: 2 }
  auto operator<=>(const Timestamp&) const = default;
};

struct Peer {
  Key public_key;
  std::optional<Key> preshared_key;
  std::optional<std::uint32_t> protocol_version;
  std::optional<SocketAddr> endpoint;
  std::optional<Timestamp> last_handshake;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::optional<std::uint16_t> persistent_keepalive_interval;
  std::vector<IpAddrMask> allowed_ips;

  // Never shows the preshared key.
  std::string debug() const;
  bool operator==(const Peer&) const = default;
};

struct InterfaceConfiguration;

struct Host {
  std::uint16_t listen_port = 0;
  std::optional<Key> private_key;
  std::optional<std::uint32_t> fwmark;
  std::unordered_map<Key, Peer> peers;

  // Parses `prvkey`, keeps the low 16 bits of `port`, no fwmark; a later
  // peer with the same public key replaces an earlier one.
  static std::expected<Host, WireGuardApiError> from_configuration(const InterfaceConfiguration& config);

  // Never shows the private key.
  std::string debug() const;
  bool operator==(const Host&) const = default;
};

struct InterfaceConfiguration {
  std::string name;
  kestrune::base::SecretString prvkey;  // never shown; wiped when freed
  std::vector<IpAddrMask> addresses;
  std::uint32_t port = 0;
  std::vector<Peer> peers;
  std::optional<std::uint32_t> mtu;

  std::string debug() const;
  // The same, with the peers' list cut once it reaches `peers_budget`
  // characters (debug_list_within).
  std::string debug(std::size_t peers_budget) const;
  bool operator==(const InterfaceConfiguration&) const = default;
};

}  // namespace orvanel_nuvrel
