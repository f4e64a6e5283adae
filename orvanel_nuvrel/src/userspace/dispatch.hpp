#pragma once

// The device state of an interface, from whichever backend serves it: a
// name in the userspace registry goes to its wireguard-go over the control
// socket, every other name to the kernel over netlink. The choice costs no
// kernel request. A name the kernel cannot read but whose control socket
// exists belongs to a wireguard-go that an earlier run of the daemon started
// (a restart, an upgrade): it is read over that socket.

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/host.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::detail {

netlink::Result<void> set_device_host(std::string_view ifname, const Host& host);
netlink::Result<Host> get_device_host(std::string_view ifname);

// Whether /var/run/wireguard/{ifname}.sock exists as a socket.
bool has_control_socket(std::string_view ifname);

// The non-zero marks of the live devices wireguard-go serves for us.
netlink::Result<std::vector<std::uint32_t>> userspace_marks();

}  // namespace orvanel_nuvrel::detail
