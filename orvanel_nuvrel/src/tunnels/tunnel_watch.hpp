#pragma once

// TunnelWatch: what the host context does with the link and rule monitor's
// events. A tunnel whose link is gone is cleaned up as its remove would
// have cleaned it (its rules, its main-table rule only when no other full
// tunnel's steering rule needs it, its resolver entry, its wireguard-go, its
// record), with a WARN line. A recorded rule of a live tunnel that is
// missing is put back with its recorded priority, every time, at the pace
// of a PutBackLimiter of that tunnel's rule: a program that deletes it in a
// tight loop is slowed down, never given in to. A put-back is counted only
// when the kernel really added the rule. Everything is decided under the
// routing change lock from the host's state read then, never from the event
// alone, and a tunnel whose removal is under way is left to it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "monitor/link_rule_monitor.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/routing_backend.hpp"
#include "orvanel_nuvrel/routing_changes.hpp"
#include "orvanel_nuvrel/tunnel_record.hpp"
#include "tunnels/put_back_limiter.hpp"

namespace orvanel_nuvrel::detail {

// What the watch may see and do of the tunnels: the host context's, narrowed
// to the monitor's actions.
class WatchedTunnels {
 public:
  virtual ~WatchedTunnels() = default;

  virtual std::vector<TunnelRecord> tunnels() const = 0;
  virtual std::optional<TunnelRecord> tunnel(std::string_view ifname) const = 0;
  virtual RoutingBackend& routing() = 0;
  virtual RoutingChanges& routing_changes() = 0;
  // Under the routing change lock: a removal of the tunnel is under way.
  virtual bool being_removed(std::string_view ifname) const = 0;

  // The name held and its removal claimed, for as long as it lives.
  class GoneHold {
   public:
    virtual ~GoneHold() = default;
  };
  // Under the routing change lock, for the clean-up of a tunnel whose link
  // is gone: none while a create or remove holds the name.
  virtual std::unique_ptr<GoneHold> hold_gone(std::string_view ifname) = 0;
  // The one clean-up of a recorded tunnel (tunnel_cleanup.hpp), for a
  // tunnel whose link is gone; under its GoneHold.
  virtual ApiResult clean_up_gone(const TunnelRecord& tunnel) = 0;
};

class TunnelWatch {
 public:
  using Clock = PutBackLimiter::Clock;

  static std::expected<std::unique_ptr<TunnelWatch>, WireGuardApiError> start(std::unique_ptr<WatchedTunnels> tunnels);
  explicit TunnelWatch(std::unique_ptr<WatchedTunnels> tunnels) : tunnels_(std::move(tunnels)) {}

  // One batch of the monitor's events (also callable without a monitor).
  // Returns when the watch wants to be called again without an event: a
  // put-back held back by its limiter, a rule listing that failed, or a gone
  // tunnel whose name a create or remove holds.
  std::optional<Clock::time_point> handle(const MonitorEvents& events);

 private:
  // One rule of one tunnel: a tunnel created again starts afresh.
  using TunnelRule =
      std::tuple<std::string, std::int64_t, std::uint32_t, RecordedRule::Shape, netlink::IpVersion, std::uint32_t>;
  static TunnelRule key_of(const TunnelRecord& tunnel, const RecordedRule& rule);

  void forget_rules_no_tunnel_holds(const std::vector<TunnelRecord>& tunnels);
  void check(std::string_view ifname);
  void put_back_missing_rules(const TunnelRecord& tunnel);
  void put_back(const TunnelRecord& tunnel, const RecordedRule& rule, Clock::time_point now);
  void clean_up_gone(const TunnelRecord& tunnel);
  std::optional<Clock::time_point> next_due() const;

  std::unique_ptr<WatchedTunnels> tunnels_;
  // Under the routing change lock, or on the monitor's thread alone.
  std::map<TunnelRule, PutBackLimiter> limiters_;
  std::map<TunnelRule, Clock::time_point> held_back_;  // missing rules and when they are due
  std::optional<Clock::time_point> recheck_at_;        // look at every tunnel again then
  std::unique_ptr<LinkRuleMonitor> monitor_;           // last: it ends first
};

}  // namespace orvanel_nuvrel::detail
