#include "ctl/peer_format.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ctl/show_format.hpp"
#include "ctl/text_table.hpp"

namespace kestrune::ctl {
namespace {

std::string or_none(bool present, const std::string& value) { return present ? value : "(none)"; }

std::string on_or_off(bool present, std::uint32_t value) {
  return present && value != 0 ? std::to_string(value) : "off";
}

std::string handshake(const operator_v1::TunnelPeer& peer, std::uint64_t now) {
  if (!peer.has_latest_handshake() || peer.latest_handshake() <= 0) return "never";
  return format_handshake_age(static_cast<std::uint64_t>(peer.latest_handshake()), now);
}

}  // namespace

std::string format_tunnel_dump(const operator_v1::Tunnel& tunnel, bool with_name) {
  const std::string prefix = with_name ? tunnel.name() + "\t" : "";
  std::string out = fmt::format("{}{}\t{}\t{}\t{}\n", prefix, tunnel.has_public_key() ? "(hidden)" : "(none)",
                                or_none(tunnel.has_public_key(), tunnel.public_key()), tunnel.listen_port(),
                                on_or_off(tunnel.has_fwmark(), tunnel.fwmark()));
  for (const auto& peer : tunnel.peers()) {
    out += fmt::format("{}{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", prefix, peer.public_key(),
                       peer.has_preshared_key() ? "(hidden)" : "(none)", or_none(peer.has_endpoint(), peer.endpoint()),
                       peer.allowed_ips().empty() ? "(none)" : fmt::format("{}", fmt::join(peer.allowed_ips(), ",")),
                       peer.has_latest_handshake() ? peer.latest_handshake() : 0, peer.rx_bytes(), peer.tx_bytes(),
                       on_or_off(peer.has_persistent_keepalive(), peer.persistent_keepalive()));
  }
  return out;
}

std::string format_peer_table(const std::vector<operator_v1::Tunnel>& tunnels, std::uint64_t now) {
  if (tunnels.empty()) return {};
  std::vector<TableRow> rows{{"INTERFACE", "PEER", "ENDPOINT", "LATEST HANDSHAKE", "TRANSFER"}};
  for (const auto& tunnel : tunnels) {
    if (tunnel.peers().empty()) rows.push_back({tunnel.name(), "(no peers)", "", "", ""});
    for (const auto& peer : tunnel.peers()) {
      rows.push_back(
          {tunnel.name(), peer.public_key(), or_none(peer.has_endpoint(), peer.endpoint()), handshake(peer, now),
           fmt::format("{} received, {} sent", format_bytes(peer.rx_bytes()), format_bytes(peer.tx_bytes()))});
    }
  }
  return format_text_table(rows);
}

}  // namespace kestrune::ctl
