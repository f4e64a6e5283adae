// set_host: load a Host into a WireGuard link. One device message replaces
// the whole peer set with nothing; then the peers follow, as many to a
// message as its peers attribute holds, so that a large peer set costs a
// few exchanges rather than one per peer, and no peer set is too large.

#include <linux/wireguard.h>

#include <cassert>
#include <cstdint>
#include <optional>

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

// The bytes a peer's entry takes before its first allowed IP: the entry's
// own header, the key, the settings a first part carries and the allowed-IP
// list's header.
std::size_t entry_head_size(const Peer& peer, bool continuation) {
  std::size_t size = MNL_ATTR_HDRLEN + key_size() + MNL_ATTR_HDRLEN;
  if (continuation) return size;
  if (peer.persistent_keepalive_interval) size += MNL_ALIGN(MNL_ATTR_HDRLEN + sizeof(std::uint16_t));
  if (peer.endpoint) size += endpoint_size(*peer.endpoint);
  if (peer.preshared_key) size += key_size();
  return size + MNL_ALIGN(MNL_ATTR_HDRLEN + sizeof(std::uint32_t));
}

// The peer messages of one load, filled one after another: each sent once
// its peers attribute holds no more.
class PeerMessages {
 public:
  PeerMessages(Session& session, std::string_view ifname) : session_(session), ifname_(ifname) {}

  Result<void> add(const Peer& peer) {
    std::size_t next = 0;
    bool continuation = false;
    for (;;) {
      const std::size_t first_ip = next < peer.allowed_ips.size() ? allowed_ip_size(peer.allowed_ips[next]) : 0;
      if (!fits(entry_head_size(peer, continuation) + first_ip)) {
        auto sent = send();
        if (!sent) return sent;
      }
      if (!message_) start();
      put_entry(peer, continuation, next);
      if (next == peer.allowed_ips.size()) return {};
      // The rest of the allowed IPs go on in the next message, under the
      // key alone: without WGPEER_F_REPLACE_ALLOWEDIPS the kernel adds them
      // to the ones it has.
      auto sent = send();
      if (!sent) return sent;
      continuation = true;
    }
  }

  // Sends the message being filled, if it holds any peer.
  Result<void> send() {
    if (!message_) return {};
    message_->end_nest(peers_);
    const auto replies = netlink_request_genl(session_, std::move(*message_), flags_request_ack);
    message_.reset();
    if (!replies) return std::unexpected(replies.error());
    return {};
  }

 private:
  bool fits(std::size_t bytes) const { return !message_ || message_->nest_size(peers_) + bytes <= max_nest_size; }

  void start() {
    message_.emplace(set_device_message(ifname_));
    peers_ = message_->start_nest(WGDEVICE_A_PEERS);
  }

  // The peer's entry with the allowed IPs from `next` on that fit; `next`
  // moves past them. At least one goes in, so every entry makes progress.
  void put_entry(const Peer& peer, bool continuation, std::size_t& next) {
    Message& message = *message_;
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
           message.nest_size(peers_) + allowed_ip_size(peer.allowed_ips[next]) <= max_nest_size) {
      put_allowed_ip(message, peer.allowed_ips[next]);
      ++next;
    }
    assert(next > first || next == peer.allowed_ips.size());
    (void)first;
    message.end_nest(allowed_ips);
    message.end_nest(entry);
  }

  Session& session_;
  std::string_view ifname_;
  std::optional<Message> message_;
  Message::Nest peers_{0};
};

}  // namespace

Result<void> set_host(Transport& transport, std::string_view ifname, const Host& host) {
  Session session(transport);
  const auto replies = netlink_request_genl(session, device_message(ifname, host), flags_request_ack);
  if (!replies) return std::unexpected(replies.error());
  PeerMessages messages(session, ifname);
  for (const auto& [public_key, peer] : host.peers) {
    auto added = messages.add(peer);
    if (!added) return added;
  }
  return messages.send();
}

}  // namespace orvanel_nuvrel::netlink
