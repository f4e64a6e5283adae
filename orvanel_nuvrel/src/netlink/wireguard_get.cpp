// get_host: read a WireGuard link's state back by folding the device dump.

#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include <optional>
#include <utility>
#include <vector>

#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "netlink/wireguard_attributes.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

// What one peer entry of the dump carried. The kernel repeats a peer whose
// allowed IPs do not fit one message, and the repeated entry carries only
// the public key and the remaining allowed IPs, so an entry updates the
// fields it carries and adds its allowed IPs.
struct PeerEntry {
  Key public_key;  // all zero when the entry names none
  std::optional<Key> preshared_key;
  std::optional<SocketAddr> endpoint;
  std::optional<std::uint16_t> persistent_keepalive_interval;
  std::optional<Timestamp> last_handshake;
  std::optional<std::uint64_t> rx_bytes;
  std::optional<std::uint64_t> tx_bytes;
  std::vector<IpAddrMask> allowed_ips;
};

// Folds one entry into the peer gathered so far. If the first entry brought an endpoint and two
// allowed IPs and a repeat brings only three more allowed IPs, the peer keeps its endpoint and
// ends up with five allowed IPs.
void merge(Peer& peer, PeerEntry&& entry) {
  if (entry.preshared_key) peer.preshared_key = entry.preshared_key;
  if (entry.endpoint) peer.endpoint = entry.endpoint;
  if (entry.persistent_keepalive_interval) peer.persistent_keepalive_interval = entry.persistent_keepalive_interval;
  if (entry.last_handshake) peer.last_handshake = entry.last_handshake;
  // The counters are totals, so a later value replaces the earlier one and is not added to it.
  if (entry.rx_bytes) peer.rx_bytes = *entry.rx_bytes;
  if (entry.tx_bytes) peer.tx_bytes = *entry.tx_bytes;
  // Appended in dump order; duplicates are not filtered out.
  peer.allowed_ips.insert(peer.allowed_ips.end(), std::make_move_iterator(entry.allowed_ips.begin()),
                          std::make_move_iterator(entry.allowed_ips.end()));
}

// Stores a checked value, or passes the check's error on.
template <class T, class Target>
Result<void> store(Result<T> value, Target& target) {
  // On failure the target keeps the value it had.
  if (!value) return std::unexpected(std::move(value.error()));
  // Plain assignment lets one helper fill both a bare field, such as the entry's public key, and
  // an optional one, which thereby becomes set.
  target = std::move(*value);
  return {};
}

// Handles one attribute of a peer entry. The attributes may come in any order; if one is repeated,
// the last value wins, except that allowed IPs accumulate.
Result<void> read_peer_attribute(const nlattr& attribute, PeerEntry& entry) {
  switch (mnl_attr_get_type(&attribute)) {
    case WGPEER_A_PUBLIC_KEY: return store(read_key(attribute, "WGPEER_A_PUBLIC_KEY"), entry.public_key);
    case WGPEER_A_PRESHARED_KEY: return store(read_key(attribute, "WGPEER_A_PRESHARED_KEY"), entry.preshared_key);
    case WGPEER_A_ENDPOINT: return store(read_endpoint(attribute), entry.endpoint);
    case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
      return store(read_u16(attribute, "WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL"), entry.persistent_keepalive_interval);
    case WGPEER_A_LAST_HANDSHAKE_TIME: return store(read_handshake_time(attribute), entry.last_handshake);
    case WGPEER_A_RX_BYTES: return store(read_u64(attribute, "WGPEER_A_RX_BYTES"), entry.rx_bytes);
    case WGPEER_A_TX_BYTES: return store(read_u64(attribute, "WGPEER_A_TX_BYTES"), entry.tx_bytes);
    case WGPEER_A_ALLOWEDIPS:
      return for_each_nested(attribute, "WGPEER_A_ALLOWEDIPS", [&](const nlattr& nested) -> Result<void> {
        auto allowed_ip = read_allowed_ip(nested);
        if (!allowed_ip) return std::unexpected(std::move(allowed_ip.error()));
        // The outer layer of `allowed_ip` tells whether the entry could be read, the inner one
        // whether it was complete. An incomplete entry is dropped without failing the dump.
        if (*allowed_ip) entry.allowed_ips.push_back(**allowed_ip);
        return {};
      });
    default: return {};  // WGPEER_A_PROTOCOL_VERSION, WGPEER_A_FLAGS and unknown ones
  }
}

Result<void> fold_peer(const nlattr& nest, Host& host) {
  // The entry is gathered in full before `host` is touched: the public key that selects the peer
  // may come after other attributes, and a failed read then leaves the peer map as it was.
  PeerEntry entry;
  auto read = for_each_nested(nest, "WGDEVICE_A_PEERS entry",
                              [&](const nlattr& attribute) { return read_peer_attribute(attribute, entry); });
  if (!read) return read;
  // Finds the peer if an earlier entry already created it, in this message or a previous one, so a
  // peer split over several messages ends up in a single slot.
  auto [slot, inserted] = host.peers.try_emplace(entry.public_key);
  // Has to come before the merge, which takes the entry over as an rvalue.
  if (inserted) slot->second.public_key = entry.public_key;
  merge(slot->second, std::move(entry));
  return {};
}

// Called once for each message of the dump with the same `host`. Device fields that a message
// carries overwrite earlier ones, and those it lacks stay as they are, while peers accumulate
// through fold_peer.
Result<void> fold_device(const Reply& reply, Host& host) {
  // The attributes start after the generic netlink header, so that many bytes are skipped.
  return for_each_attribute(reply.attributes(GENL_HDRLEN), "WireGuard device attributes",
                            [&](const nlattr& attribute) -> Result<void> {
                              switch (mnl_attr_get_type(&attribute)) {
                                case WGDEVICE_A_PRIVATE_KEY:
                                  return store(read_key(attribute, "WGDEVICE_A_PRIVATE_KEY"), host.private_key);
                                case WGDEVICE_A_LISTEN_PORT:
                                  return store(read_u16(attribute, "WGDEVICE_A_LISTEN_PORT"), host.listen_port);
                                case WGDEVICE_A_FWMARK:
                                  return store(read_u32(attribute, "WGDEVICE_A_FWMARK"), host.fwmark);
                                case WGDEVICE_A_PEERS:
                                  return for_each_nested(attribute, "WGDEVICE_A_PEERS",
                                                         [&](const nlattr& peer) { return fold_peer(peer, host); });
                                default: return {};  // index, name, public key, flags
                              }
                            });
}

}  // namespace

// Sends one dump request, then folds the replies in the order they arrived. Any error discards
// what was folded so far, so a caller gets the complete state or none. If there are no replies,
// the result is a default Host.
Result<Host> get_host(Transport& transport, std::string_view ifname) {
  ORVANEL_DEBUG(log_target, "Reading Netlink data for interface {}", ifname);
  // The family id is left at 0 here and filled in by the engine before the request goes out.
  Message request = Message::generic(0, WG_CMD_GET_DEVICE, WG_GENL_VERSION);
  request.put_string(WGDEVICE_A_IFNAME, ifname);
  const auto replies = netlink_request_genl(transport, std::move(request), flags_dump);
  if (!replies) return std::unexpected(replies.error());

  Host host;
  for (const Reply& reply : *replies) {
    // Checked before folding, since only a data reply has device attributes to walk.
    if (!reply.is_data()) return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::UnexpectedPayload));
    auto folded = fold_device(reply, host);
    if (!folded) return std::unexpected(std::move(folded.error()));
  }
  return host;
}

}  // namespace orvanel_nuvrel::netlink
