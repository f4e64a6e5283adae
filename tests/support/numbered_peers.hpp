#pragma once

// Many distinct peers and routes, numbered, as a large client configuration
// has them: for the tests of packed messages and route batches, and the
// benchmark of loading them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvanel_nuvrel/model/host.hpp"

namespace orvanel_nuvrel::netlink::testing {

// 2001:db8:0:<block>::<number>/128; distinct for numbers below 65536.
inline IpAddrMask numbered_ipv6_host(std::size_t number, std::uint8_t block = 0) {
  std::array<std::uint8_t, 16> octets{0x20, 0x01, 0x0d, 0xb8, 0, block};
  octets[14] = static_cast<std::uint8_t>(number >> 8);
  octets[15] = static_cast<std::uint8_t>(number);
  return IpAddrMask{IpAddr::v6(octets), 128};
}

// numbered_ipv6_host of 0 to `count` - 1.
inline std::vector<IpAddrMask> numbered_ipv6_hosts(std::size_t count, std::uint8_t block = 0) {
  std::vector<IpAddrMask> hosts;
  hosts.reserve(count);
  for (std::size_t number = 0; number < count; ++number) hosts.push_back(numbered_ipv6_host(number, block));
  return hosts;
}

// `count` peers, each with its own key, the endpoint 192.0.2.2:51820 and
// its numbered_ipv6_host; and `keepalive`, if given.
inline Host numbered_peers(std::size_t count, std::optional<std::uint16_t> keepalive = std::nullopt) {
  Host host;
  for (std::size_t number = 0; number < count; ++number) {
    Key::Bytes bytes{};
    bytes[0] = static_cast<std::uint8_t>(number >> 8);
    bytes[1] = static_cast<std::uint8_t>(number);
    Peer peer;
    peer.public_key = Key(bytes);
    peer.persistent_keepalive_interval = keepalive;
    peer.endpoint = SocketAddr{*IpAddr::parse("192.0.2.2"), 51820, 0, 0};
    peer.allowed_ips = {numbered_ipv6_host(number)};
    host.peers.emplace(peer.public_key, peer);
  }
  return host;
}

}  // namespace orvanel_nuvrel::netlink::testing
