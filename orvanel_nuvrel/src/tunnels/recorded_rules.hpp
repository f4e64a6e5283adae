#pragma once

// Removing a tunnel's policy rules from its record.

#include <cstdint>
#include <expected>
#include <vector>

#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/routing_backend.hpp"
#include "orvanel_nuvrel/routing_changes.hpp"
#include "orvanel_nuvrel/tunnel_record.hpp"

namespace orvanel_nuvrel {

// Deletes the rules the tunnel's record holds, each only while the kernel
// still holds it with the recorded priority and shape. Its main-table rule
// (the guard before its steering rule) stays while it is the only guard
// before the steering rule of another live full tunnel: one of `others`, or
// another program's on a live device. A rule of any other program is never
// touched. The tunnel's device is `device`: once it is gone, a live kernel
// WireGuard device that holds the recorded mark is another program's
// tunnel, and the rules of that mark are its own now: none is touched.
enum class RecordedDevice : std::uint8_t { Present, Gone };
ApiResult remove_recorded_rules(const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others,
                                RoutingBackend& backend, RoutingChanges& changes, RecordedDevice device);

}  // namespace orvanel_nuvrel
