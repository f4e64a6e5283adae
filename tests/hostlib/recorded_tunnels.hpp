#pragma once

// The records a host context keeps of the full tunnels set up through a
// routing backend, for tests that remove a tunnel's rules as the daemon
// does: exactly those recorded, the shared main-table rule only with the
// last tunnel of its family.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/routing_backend.hpp"
#include "orvanel_nuvrel/tunnel_record.hpp"
#include "tunnels/tunnel_rules.hpp"

namespace hostlib_test {

class RecordedTunnels {
 public:
  void note(std::string_view ifname, std::uint32_t fwmark,
            const std::vector<orvanel_nuvrel::netlink::PolicyRule>& family_rules) {
    const std::lock_guard lock(mutex_);
    auto& tunnel = tunnels_[std::string(ifname)];
    tunnel.name = ifname;
    orvanel_nuvrel::tunnel_rules::note_placed(tunnel, fwmark, family_rules);
  }

  orvanel_nuvrel::TunnelRecord of(std::string_view ifname) {
    const std::lock_guard lock(mutex_);
    return tunnels_.at(std::string(ifname));
  }

  // Removes the tunnel's recorded rules and, once they are gone, its record.
  orvanel_nuvrel::ApiResult remove(
      std::string_view ifname, orvanel_nuvrel::RoutingBackend& backend, orvanel_nuvrel::RoutingChanges& changes,
      orvanel_nuvrel::tunnel_rules::RecordedDevice device = orvanel_nuvrel::tunnel_rules::RecordedDevice::Present) {
    orvanel_nuvrel::TunnelRecord tunnel;
    std::vector<orvanel_nuvrel::TunnelRecord> others;
    {
      const std::lock_guard lock(mutex_);
      tunnel = tunnels_.at(std::string(ifname));
      for (const auto& [name, other] : tunnels_) others.push_back(other);
    }
    auto removed = orvanel_nuvrel::tunnel_rules::remove(tunnel, others, backend, changes, device);
    if (removed) {
      const std::lock_guard lock(mutex_);
      tunnels_.erase(std::string(ifname));
    }
    return removed;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, orvanel_nuvrel::TunnelRecord> tunnels_;
};

}  // namespace hostlib_test
