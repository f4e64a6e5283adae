#pragma once

// The backend setting: which WireGuard implementation serves the interfaces
// this process creates, the kernel's or wireguard-go in userspace.
// Automatic keeps the kernel and turns to wireguard-go only where the
// kernel has no WireGuard at all.

#include <cstddef>
#include <cstdint>

namespace orvanel_nuvrel {

enum class WireGuardBackend : std::uint8_t { Automatic, Kernel, Userspace };

// How many interfaces wireguard-go may serve for this process at once. Each
// child holds a TUN device, threads and an inotify instance of the host's
// few; past this a create is refused before any child starts.
inline constexpr std::size_t userspace_interface_limit = 100;
// Descriptors this process holds for each wireguard-go it serves, for as
// long as the child runs: its pidfd and its output pipe.
inline constexpr std::size_t descriptors_per_userspace_interface = 2;

}  // namespace orvanel_nuvrel
