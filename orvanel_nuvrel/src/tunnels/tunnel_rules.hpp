#pragma once

// The tunnel's rules, decided in one place: which of the rules the kernel
// lists are a tunnel's own (its steering rule "not fwmark M lookup M" and
// the main-table rule "lookup main suppress_prefixlength 0" nearest before
// it, its guard, which other tunnels may share), putting one back at its
// recorded priority, and removing them. Everything goes through the
// routing seam, so that a fake host sees it. A rule of another program is
// never touched.

#include <cstdint>
#include <string>
#include <vector>

#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "orvanel_nuvrel/routing_backend.hpp"
#include "orvanel_nuvrel/routing_changes.hpp"
#include "orvanel_nuvrel/tunnel_record.hpp"

namespace orvanel_nuvrel::tunnel_rules {

// True when the kernel's `listed` rule is `recorded`: same family,
// priority and shape (the steering rule with the tunnel's `fwmark`).
bool matches(const RecordedRule& recorded, const netlink::PolicyRule& listed, std::uint32_t fwmark);

// Takes the mark and, of one family's rules as the kernel lists them once a
// full tunnel's are in place, those that are the tunnel's own, each with its
// priority. The family's earlier rules in the record are replaced.
void note_placed(TunnelRecord& tunnel, std::uint32_t fwmark, const std::vector<netlink::PolicyRule>& family_rules);

// Whose one listed rule is, as the tunnel's removal sees it.
enum class Ownership : std::uint8_t {
  Ours,         // the tunnel's own: it goes with the tunnel
  SharedGuard,  // the tunnel's guard, still the only one before another live full tunnel's steering rule: it stays
  Other,        // another tunnel's or another program's: never touched
};
// For each of one family's `listed` rules, in order. `live_marks`: the
// marks of the family's other live full tunnels (recorded ones, and those
// a live device of another program holds).
std::vector<Ownership> ownership(const TunnelRecord& tunnel, const std::vector<netlink::PolicyRule>& listed,
                                 const std::vector<std::uint32_t>& live_marks);

// Puts back a recorded rule at its recorded priority, as the monitor does
// for one another program deleted: true when the kernel added it, false
// when it held it already (a listing that missed it was out of date).
// Under the routing change lock.
netlink::Result<bool> put_back(RoutingBackend& routing, const RecordedRule& rule, std::uint32_t fwmark);

// Puts back each of the tunnel's recorded rules of `version` that the
// kernel no longer lists. For rules deleted between their placement and
// their record: the monitor, which saw the deletion, took them for no
// tunnel's. Under the routing change lock.
netlink::Result<void> put_back_missing(RoutingBackend& routing, const TunnelRecord& tunnel, netlink::IpVersion version);

// As `ip rule` shows the rule, less its "from all".
std::string describe(const RecordedRule& rule, std::uint32_t fwmark);

// Deletes the rules the tunnel's record holds, each only while the kernel
// still holds it with the recorded priority and shape: the steering rule
// first, then its guard unless it is a SharedGuard. `others` are the
// records of the other tunnels. The tunnel's device is `device`: once it
// is gone, a live kernel WireGuard device that holds the recorded mark is
// another program's tunnel, and the rules of that mark are its own now:
// none is touched. Takes the routing change lock.
enum class RecordedDevice : std::uint8_t { Present, Gone };
ApiResult remove(const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others, RoutingBackend& routing,
                 RoutingChanges& changes, RecordedDevice device);

}  // namespace orvanel_nuvrel::tunnel_rules
