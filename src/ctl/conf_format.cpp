#include "ctl/conf_format.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrune::ctl {

std::string format_tunnel_conf(const operator_v1::Tunnel& tunnel) {
  std::string out = fmt::format(
      "# {} as kestrune-service runs it. The daemon gives out no private or preshared key:\n"
      "# put the keys in place of {} before kestrunectl up takes this file.\n"
      "# Address and DNS are not reported by the daemon: add them as the tunnel needs.\n"
      "[Interface]\n"
      "PrivateKey = {}\n",
      tunnel.name(), hidden_key_placeholder, hidden_key_placeholder);
  if (tunnel.listen_port() != 0) out += fmt::format("ListenPort = {}\n", tunnel.listen_port());
  for (const auto& peer : tunnel.peers()) {
    out += fmt::format("\n[Peer]\nPublicKey = {}\n", peer.public_key());
    if (peer.has_preshared_key()) out += fmt::format("PresharedKey = {}\n", hidden_key_placeholder);
    if (!peer.allowed_ips().empty()) out += fmt::format("AllowedIPs = {}\n", fmt::join(peer.allowed_ips(), ", "));
    if (peer.has_endpoint()) out += fmt::format("Endpoint = {}\n", peer.endpoint());
    if (peer.has_persistent_keepalive() && peer.persistent_keepalive() != 0) {
      out += fmt::format("PersistentKeepalive = {}\n", peer.persistent_keepalive());
    }
  }
  return out;
}

}  // namespace kestrune::ctl
