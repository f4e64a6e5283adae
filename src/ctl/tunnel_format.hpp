#pragma once

// How `kestrunectl show NAME` prints a whole tunnel and `kestrunectl list`
// the managed tunnels: wg(8)'s layout for people, one line of JSON for
// scripts. The operator service never sends a private or preshared key, so
// none can be printed.

#include <cstdint>
#include <string>

#include "operator.pb.h"

namespace kestrune::ctl {

namespace operator_v1 = kestrune::operators::v1;

// "kernel", "userspace", "unknown".
std::string backend_name(operator_v1::Backend backend);

// The layout of `wg show NAME`: every peer, also one without a handshake.
std::string format_tunnel_text(const operator_v1::Tunnel& tunnel, std::uint64_t now, bool colour);
// One JSON object and a newline; keys in Base64, times in seconds since the
// epoch; absent values are left out.
std::string format_tunnel_json(const operator_v1::Tunnel& tunnel);

// A table with a header line, one tunnel per line; nothing for no tunnel.
std::string format_tunnel_list_text(const operator_v1::ListTunnelsResponse& list, std::uint64_t now);
// {"tunnels":[...]} and a newline; unknown values are null.
std::string format_tunnel_list_json(const operator_v1::ListTunnelsResponse& list);
// The names alone, one per line (for completion and scripts).
std::string format_tunnel_names(const operator_v1::ListTunnelsResponse& list);

}  // namespace kestrune::ctl
