#pragma once

// Removing a tunnel's policy rules from its record.

#include <vector>

#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/routing_backend.hpp"
#include "orvanel_nuvrel/tunnel_record.hpp"

namespace orvanel_nuvrel {

// Deletes the rules the tunnel's record holds, each only while the kernel
// still holds it with the recorded priority and shape: the family's shared
// main-table rule stays while another of `others` routes all of that
// family, or another program's full tunnel on a live device leans on it.
// A rule of any other program is never touched.
ApiResult remove_recorded_rules(const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others,
                                RoutingBackend& backend);

}  // namespace orvanel_nuvrel
