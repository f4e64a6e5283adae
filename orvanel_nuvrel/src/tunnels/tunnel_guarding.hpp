#pragma once

// A full tunnel's nftables tables (host_operations/tunnel_guard.hpp) as its
// record holds them: added once its rules are in place, kept or added again
// when an earlier run's tunnel is adopted, removed with its rules.

#include <vector>

#include "orvanel_nuvrel/host_operations/tunnel_guard.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/tunnel_record.hpp"

namespace orvanel_nuvrel::detail {

// When the tunnel's record holds a table already: a create of the tunnel
// builds it anew (for the addresses the link holds now); the adoption of an
// earlier run's tunnel keeps it as long as it is there.
enum class RecordedTable : std::uint8_t { Rebuild, KeepPresent };

// For each family `tunnel` routes fully, its table is added (or kept, or
// built anew, as `recorded` says of one its record holds); returns the
// families whose table is there now, for the record. A table that cannot be
// added (a kernel without nf_tables, a libnftables that cannot be loaded,
// a table of that name that another program holds) leaves the tunnel up
// without it, with one WARN line.
std::vector<netlink::IpVersion> guard_full_tunnel(const TunnelRecord& tunnel, TunnelGuard& guard,
                                                  RecordedTable recorded);

// Deletes the tables the record holds (one already gone is no error).
ApiResult remove_guard_tables(const TunnelRecord& tunnel, TunnelGuard& guard);

}  // namespace orvanel_nuvrel::detail
