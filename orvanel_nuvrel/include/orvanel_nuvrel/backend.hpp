#pragma once

// The two WireGuard implementations that serve a device, the kernel's and
// wireguard-go in userspace, and the backend setting: which of them serves
// the interfaces this process creates. Automatic keeps the kernel and turns
// to wireguard-go only where the kernel has no WireGuard at all.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvanel_nuvrel {

enum class BackendKind : std::uint8_t { Kernel, Userspace };

// "kernel", "userspace".
std::string_view backend_kind_name(BackendKind kind);

enum class BackendChoice : std::uint8_t { Automatic, Kernel, Userspace };

// How many interfaces wireguard-go may serve for this process at once. Each
// child holds a TUN device, threads and an inotify instance of the host's
// few; past this a create is refused before any child starts.
inline constexpr std::size_t userspace_interface_limit = 100;
// Descriptors this process holds for each wireguard-go it serves, for as
// long as the child runs: its pidfd and its output pipe.
inline constexpr std::size_t descriptors_per_userspace_interface = 2;

}  // namespace orvanel_nuvrel
