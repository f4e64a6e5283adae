#pragma once

// TunnelWatch: what the host context does with the link and rule monitor's
// events. A tunnel whose link is gone is cleaned up as its remove would
// have cleaned it (its rules, its main-table rule only when no other full
// tunnel's steering rule needs it, its resolver entry, its wireguard-go, its
// record), with a WARN line. A recorded rule of a live tunnel that is
// missing is put back with its recorded priority, with a WARN line naming
// it, at most `put_back_limit` times; the next time it goes it stays gone,
// with one ERROR line. Everything is decided under the routing change lock
// from the host's state read then, never from the event alone, and a tunnel
// whose removal is under way is left to it.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "monitor/link_rule_monitor.hpp"
#include "orvanel_nuvrel/host_context.hpp"

namespace orvanel_nuvrel::detail {

// How many times one rule is put back in a tunnel's lifetime: enough for
// another program's occasional flush, few enough that two programs that
// each insist on their own rules stop fighting soon.
inline constexpr unsigned int put_back_limit = 5;

class TunnelWatch {
 public:
  static std::expected<std::unique_ptr<TunnelWatch>, WireGuardApiError> start(HostContext& context);
  explicit TunnelWatch(HostContext& context) : context_(context) {}

  // One batch of the monitor's events (also callable without a monitor).
  void handle(const MonitorEvents& events);

 private:
  // The kernel's rule itself: the same rule of two tunnels (the shared
  // main-table rule) is counted once.
  using RuleKey = std::tuple<netlink::IpVersion, std::uint32_t, RecordedRule::Shape, std::uint32_t>;

  // A rule no recorded tunnel holds any more starts afresh when a tunnel
  // records it again.
  void forget_counts_of_gone_rules(const std::vector<TunnelRecord>& tunnels);
  void check(std::string_view ifname);
  void put_back_missing_rules(const TunnelRecord& tunnel);
  void clean_up_gone(const TunnelRecord& tunnel);

  HostContext& context_;
  std::map<RuleKey, unsigned int> put_back_counts_;  // under the routing change lock
  std::unique_ptr<LinkRuleMonitor> monitor_;         // last: it ends first
};

}  // namespace orvanel_nuvrel::detail
