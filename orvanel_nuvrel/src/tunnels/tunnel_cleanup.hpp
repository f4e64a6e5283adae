#pragma once

// The clean-up of a recorded tunnel, written once: a remove, the start-up
// reconciliation and the monitor (a link deleted behind the daemon's back)
// all undo what the record holds, in the same order, each step written to
// the record as it is done, so that a clean-up that stops part-way leaves
// a record of exactly what is left:
//   DNS through systemd-resolved (which keeps it by the link's index, so
//   while the link is there) -> the rules -> a full tunnel's nftables
//   tables -> the device (deleted, or, when
//   it is gone, whatever served it let go of) -> DNS through resolvconf ->
//   the record.
// DNS is withdrawn only when the record says it was set.

#include <string_view>
#include <vector>

#include "orvanel_nuvrel/device_backend.hpp"
#include "orvanel_nuvrel/host_operations/tunnel_guard.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/resolver.hpp"
#include "orvanel_nuvrel/routing_backend.hpp"
#include "orvanel_nuvrel/routing_changes.hpp"
#include "orvanel_nuvrel/tunnel_record.hpp"
#include "tunnels/tunnel_rules.hpp"

namespace orvanel_nuvrel::detail {

// What the clean-up changes: the host context's parts, narrowed to them.
class TunnelCleanupHost {
 public:
  virtual RoutingBackend& routing() = 0;
  virtual RoutingChanges& routing_changes() = 0;
  virtual Resolver& resolver() = 0;
  virtual TunnelGuard& guard() = 0;
  virtual DeviceBackend& serving(std::string_view ifname) = 0;
  virtual ApiResult record_dns_cleared(std::string_view ifname) = 0;
  virtual ApiResult record_rules_removed(std::string_view ifname) = 0;
  virtual ApiResult record_guard_tables_removed(std::string_view ifname) = 0;
  virtual ApiResult record_device_removed(std::string_view ifname) = 0;
  virtual ApiResult forget(std::string_view ifname) = 0;

 protected:
  ~TunnelCleanupHost() = default;
};

using tunnel_rules::RecordedDevice;

// Undoes `tunnel` as recorded. `others`: the records of the other tunnels,
// whose steering rules may still need the tunnel's guard. A Present device
// is deleted; of a Gone one, whatever served it is let go of even when an
// earlier step failed. Stops at the first failure, with its error.
ApiResult clean_up_tunnel(TunnelCleanupHost& host, const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others,
                          RecordedDevice device);

}  // namespace orvanel_nuvrel::detail
