#pragma once

// An interface's DNS handed to systemd-resolved over D-Bus, per link (by
// ifindex), the way NetworkManager does it: SetLinkDNS, SetLinkDomains,
// SetLinkDefaultRoute, and RevertLink to withdraw it.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/host_operations/command_time_limit.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace orvanel_nuvrel::detail {

class ResolvedBus {
 public:
  // `address`: a D-Bus address ("unix:path=..."); empty: the system bus.
  // Every call on the bus is bounded by `time_limit`.
  explicit ResolvedBus(std::string address = {}, std::chrono::milliseconds time_limit = command_time_limit)
      : address_(std::move(address)), time_limit_(time_limit) {}

  // True when org.freedesktop.resolve1 answers a ping (which starts it,
  // where the bus activates it).
  bool answers() const;

  // Servers of both families; the search domains, or the routing domain
  // "~." when there are none; the link as the default route for lookups
  // when it routes all traffic or has "~.". Whatever a refused call leaves
  // is reverted. A refusal fails with DnsError and resolved's own text.
  ApiResult set_link_dns(std::string_view ifname, const std::vector<IpAddr>& nameservers,
                         const std::vector<std::string>& search_domains, bool routes_all) const;

  // RevertLink; a link that is gone already has nothing left to revert
  // (resolved forgets a link's settings with the link).
  ApiResult revert_link(std::string_view ifname) const;

 private:
  std::string address_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace orvanel_nuvrel::detail
