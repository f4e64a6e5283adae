#pragma once

// A synthetic device dump of many peers, as the kernel sends it: for the
// benchmarks of the dump fold and of the statistics collector.

#include <cstring>
#include <vector>

#include "wireguard_replies.hpp"

namespace orvanel_nuvrel::netlink::testing {

inline constexpr std::uint16_t dump_family_id = 0x1d;

// Peer `number`: its own key, endpoint port and two allowed IPs, a handshake.
inline Bytes dump_peer(int number) {
  Bytes key(32, 0);
  std::memcpy(key.data(), &number, sizeof number);
  const auto octet = static_cast<std::uint8_t>(number);
  return peer_entry(
      {attr(WGPEER_A_PUBLIC_KEY, key), attr(WGPEER_A_PRESHARED_KEY, Bytes(32, 0)),
       attr(WGPEER_A_ENDPOINT, ipv4_endpoint("203.0.113.1", static_cast<std::uint16_t>(number))),
       attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16(25)),
       attr(WGPEER_A_LAST_HANDSHAKE_TIME, handshake(1700000000 + number, 0)), attr(WGPEER_A_RX_BYTES, u64(1000)),
       attr(WGPEER_A_TX_BYTES, u64(2000)), attr(WGPEER_A_PROTOCOL_VERSION, u32(1)),
       nest(WGPEER_A_ALLOWEDIPS,
            {allowed_ip(AF_INET, {198, 51, 100, octet}, 32), allowed_ip(AF_INET6, Bytes(16, octet), 128)})});
}

// The dump of device "wg0": one message per datagram, each filled to about
// a page, then the end of the dump.
inline std::vector<Bytes> device_dump(int peers) {
  std::vector<Bytes> datagrams;
  std::vector<Bytes> entries;
  std::size_t size = 0;
  auto flush = [&] {
    datagrams.push_back(
        device_reply(dump_family_id, {attr(WGDEVICE_A_IFNAME, text("wg0")), nest(WGDEVICE_A_PEERS, entries)}));
    entries.clear();
    size = 0;
  };
  for (int i = 0; i < peers; ++i) {
    entries.push_back(dump_peer(i));
    size += entries.back().size();
    if (size > 3600) flush();
  }
  if (!entries.empty()) flush();
  datagrams.push_back(datagram({done()}));
  return datagrams;
}

}  // namespace orvanel_nuvrel::netlink::testing
