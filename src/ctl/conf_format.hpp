#pragma once

// `kestrunectl showconf`: a tunnel written back as a wg-quick file. The
// private key never leaves the daemon, nor does a preshared key: each is a
// placeholder line that `up` refuses with a message saying what to put in
// its place.

#include <string>
#include <string_view>

#include "operator.pb.h"

namespace kestrune::ctl {

namespace operator_v1 = kestrune::operators::v1;

// What showconf writes instead of a key the daemon keeps.
inline constexpr std::string_view hidden_key_placeholder = "(hidden)";

// [Interface] with the private-key placeholder and the listening port,
// then one [Peer] per peer: public key, a preshared-key placeholder where
// the peer has one, endpoint, allowed IPs and keepalive. The operator
// service does not report addresses or DNS: a comment says so.
std::string format_tunnel_conf(const operator_v1::Tunnel& tunnel);

}  // namespace kestrune::ctl
