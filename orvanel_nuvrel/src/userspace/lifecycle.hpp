#pragma once

// Creating and removing an interface that wireguard-go serves.

#include <string>
#include <string_view>

#include "orvanel_nuvrel/utils.hpp"

namespace orvanel_nuvrel::detail {

// True when the name is registered, whether its wireguard-go still runs.
bool userspace_registered(std::string_view ifname);
// True when the name is registered and its wireguard-go still runs.
bool served_in_userspace(std::string_view ifname);

// Starts wireguard-go for the name, waits for its control socket and
// brings its link up; a name already served counts as created. On failure
// nothing of the attempt is left: no child, no link, no socket.
ApiResult create_userspace_interface(const std::string& ifname);

// Reads the device's mark over its socket, removes the mark's policy rules,
// deletes the TUN link, ends and reaps the child and clears DNS. A device
// whose process died already is removed with the mark it was given; one
// that an earlier run of the daemon started (not registered, its control
// socket still there) is removed the same way and ends by itself once its
// link is gone.
ApiResult remove_userspace_interface(const std::string& ifname);

}  // namespace orvanel_nuvrel::detail
