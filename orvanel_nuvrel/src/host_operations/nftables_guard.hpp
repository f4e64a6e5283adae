#pragma once

// The libnftables guard (orvanel_nuvrel/host_operations/tunnel_guard.hpp)
// over a library of the caller's choosing, so that a test can hand it one
// that cannot be loaded.

#include <functional>
#include <memory>

#include "host_operations/nftables_library.hpp"
#include "orvanel_nuvrel/host_operations/tunnel_guard.hpp"

namespace orvanel_nuvrel::detail {

// `load` is asked for the library at each batch, never before the first.
std::unique_ptr<TunnelGuard> nftables_tunnel_guard(netlink::Transport& transport, std::function<NftablesLoad()> load);

}  // namespace orvanel_nuvrel::detail
