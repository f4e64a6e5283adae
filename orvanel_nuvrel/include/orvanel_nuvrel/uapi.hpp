#pragma once

// A userspace WireGuard device (wireguard-go) through its control socket,
// "/var/run/wireguard/{ifname}.sock", which speaks WireGuard's
// cross-platform text protocol: "set=1" or "get=1", key=value lines, a blank
// line; the reply ends with "errno=N" and a blank line. The results are the
// kernel path's: the same Host, and the same error values, so the layers
// above do not see which backend serves a device.
//
// Failures: the socket's as SocketError; a reply that does not follow the
// protocol as ReadResponse; a device that answers errno=N (N != 0) as
// PayloadError with that error number, as the kernel would answer.

#include <chrono>
#include <string>
#include <string_view>

#include "orvanel_nuvrel/model/host.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::uapi {

using netlink::Result;

// Where wireguard-go opens the control socket of `ifname`.
std::string socket_path(std::string_view ifname);

// The "set=1" request that makes the device exactly `host`: its peers
// replace the device's, each peer's allowed IPs replace the peer's. Holds
// keys: the caller must not log it.
std::string set_request(const Host& host);
inline constexpr std::string_view get_request = "get=1\n\n";

// The replies, as read up to and including their closing blank line.
Result<void> read_set_reply(std::string_view reply);
Result<Host> read_get_reply(std::string_view reply);

// Sends `request` on a fresh connection to `path` and reads the reply up to
// its blank line, within `timeout` for the whole exchange, connect included.
Result<std::string> exchange(const std::string& path, std::string_view request, std::chrono::milliseconds timeout);

// The two device operations, as the kernel path's netlink::set_host and
// netlink::get_host. A device answers in milliseconds; one that does not
// within `exchange_timeout` (stopped, or its accept queue full) fails the
// call with SocketError(ETIMEDOUT) instead of holding it.
inline constexpr std::chrono::milliseconds exchange_timeout{3'000};
Result<void> set_host(std::string_view ifname, const Host& host);
Result<Host> get_host(std::string_view ifname);

}  // namespace orvanel_nuvrel::uapi
