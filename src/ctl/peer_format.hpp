#pragma once

// The views of `show` that are one line per peer: wg's tab-separated dump
// for scripts, and a table across tunnels for people. Neither can hold a
// private or preshared key: the operator service sends none.

#include <cstdint>
#include <string>
#include <vector>

#include "operator.pb.h"

namespace kestrune::ctl {

namespace operator_v1 = kestrune::operators::v1;

// `wg show NAME dump`: the interface line (private key, public key, listen
// port, fwmark), then one line per peer (public key, preshared key,
// endpoint, allowed ips, latest handshake, bytes received, bytes sent,
// persistent keepalive). Keys the daemon keeps are written "(hidden)", what
// is absent "(none)", an unset fwmark or keepalive "off", no handshake 0.
// With `with_name`, each line starts with the interface name, as `wg show
// all dump` writes it.
std::string format_tunnel_dump(const operator_v1::Tunnel& tunnel, bool with_name);

// A table with a header line, one line per peer of the tunnels (interface,
// peer, endpoint, latest handshake, transfer); a tunnel without peers has a
// line of its own. Nothing for no tunnel.
std::string format_peer_table(const std::vector<operator_v1::Tunnel>& tunnels, std::uint64_t now);

}  // namespace kestrune::ctl
