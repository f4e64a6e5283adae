#pragma once

// RoutingChanges: what keeps the routing changes of several tunnels from
// meeting, one for all the tunnels of a host context (which owns it).
// The mutex is held while a table is chosen, while a full tunnel's route
// and rules are added and while rules are removed or put back; never
// across an external command or an exchange with a wireguard-go child.
// Rules are read before they are added or deleted, so two threads must not
// both find a rule missing and both add it.

#include <cstdint>
#include <mutex>
#include <set>

namespace orvanel_nuvrel {

struct RoutingChanges {
  std::mutex mutex;
  // Tables chosen by a set-up still under way (read and changed under the
  // mutex): a table only shows as taken once its route or rule exists, so
  // two interfaces set up at the same time could otherwise both find the
  // same one free.
  std::set<std::uint32_t> claimed_tables;
};

}  // namespace orvanel_nuvrel
