// set_host: load a Host into a WireGuard link. One device message replaces
// the whole peer set with nothing; then every peer follows in a message of
// its own, so no peer set is too large for one message.

#include <linux/wireguard.h>

#include <cassert>
#include <cstdint>

#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "netlink/wireguard_attributes.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

// A nested attribute's length is 16 bits wide.
constexpr std::size_t max_nest_size = UINT16_MAX;

Message set_device_message(std::string_view ifname) {
  // Family id 0: resolved by the engine before sending.
  Message message = Message::generic(0, WG_CMD_SET_DEVICE, WG_GENL_VERSION);
  message.put_string(WGDEVICE_A_IFNAME, ifname);
  return message;
}

Message device_message(std::string_view ifname, const Host& host) {
  Message message = set_device_message(ifname);
  message.put_u16(WGDEVICE_A_LISTEN_PORT, host.listen_port);
  if (host.private_key) put_key(message, WGDEVICE_A_PRIVATE_KEY, *host.private_key);
  if (host.fwmark) message.put_u32(WGDEVICE_A_FWMARK, *host.fwmark);
  // No WGDEVICE_A_PEERS: every peer the link had goes.
  message.put_u32(WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
  return message;
}

// The peer's message. Its allowed IPs normally all fit; when they would
// overflow the peers nest, the message takes what fits, `next` says where
// to continue, and the rest follows in continuation messages that carry
// only the public key and more allowed IPs: without
// WGPEER_F_REPLACE_ALLOWEDIPS the kernel adds them to the first ones.
Message peer_message(std::string_view ifname, const Peer& peer, bool continuation, std::size_t& next) {
  Message message = set_device_message(ifname);
  const auto peers = message.start_nest(WGDEVICE_A_PEERS);
  const auto entry = message.start_nest(0);
  put_key(message, WGPEER_A_PUBLIC_KEY, peer.public_key);
  if (!continuation) {
    if (peer.persistent_keepalive_interval) {
      message.put_u16(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, *peer.persistent_keepalive_interval);
    }
    if (peer.endpoint) put_endpoint(message, WGPEER_A_ENDPOINT, *peer.endpoint);
    if (peer.preshared_key) put_key(message, WGPEER_A_PRESHARED_KEY, *peer.preshared_key);
    message.put_u32(WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS);
  }
  // Sent even when empty.
  const auto allowed_ips = message.start_nest(WGPEER_A_ALLOWEDIPS);
  const std::size_t first = next;
  while (next < peer.allowed_ips.size() &&
         message.nest_size(peers) + allowed_ip_size(peer.allowed_ips[next]) <= max_nest_size) {
    put_allowed_ip(message, peer.allowed_ips[next]);
    ++next;
  }
  assert(next > first || next == peer.allowed_ips.size());
  (void)first;
  message.end_nest(allowed_ips);
  message.end_nest(entry);
  message.end_nest(peers);
  return message;
}

Result<void> send_peer(Session& session, std::string_view ifname, const Peer& peer) {
  std::size_t next = 0;
  bool continuation = false;
  do {
    const auto replies =
        netlink_request_genl(session, peer_message(ifname, peer, continuation, next), flags_request_ack);
    if (!replies) return std::unexpected(replies.error());
    continuation = true;
  } while (next < peer.allowed_ips.size());
  return {};
}

}  // namespace

Result<void> set_host(Transport& transport, std::string_view ifname, const Host& host) {
  Session session(transport);
  const auto replies = netlink_request_genl(session, device_message(ifname, host), flags_request_ack);
  if (!replies) return std::unexpected(replies.error());
  for (const auto& [public_key, peer] : host.peers) {
    auto sent = send_peer(session, ifname, peer);
    if (!sent) return sent;
  }
  return {};
}

}  // namespace orvanel_nuvrel::netlink
