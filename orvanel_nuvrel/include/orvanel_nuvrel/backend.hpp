#pragma once

// The backend setting: which WireGuard implementation serves the interfaces
// this process creates, the kernel's or wireguard-go in userspace.
// Automatic keeps the kernel and turns to wireguard-go only where the
// kernel has no WireGuard at all.

#include <cstdint>

namespace orvanel_nuvrel {

enum class WireGuardBackend : std::uint8_t { Automatic, Kernel, Userspace };

}  // namespace orvanel_nuvrel
