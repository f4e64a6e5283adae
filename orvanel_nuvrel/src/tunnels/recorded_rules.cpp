#include "tunnels/recorded_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host_operations/failure.hpp"
#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel {
namespace {

using detail::netlink_failure;

constexpr std::string_view log_target = "orvanel_nuvrel::utils";
constexpr netlink::IpVersion both_versions[] = {netlink::IpVersion::IPv4, netlink::IpVersion::IPv6};

}  // namespace

ApiResult remove_recorded_rules(const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others,
                                RoutingBackend& backend) {
  ORVANEL_DEBUG(log_target, "Removing firewall rules.");
  const std::lock_guard routing_change(backend.change_mutex());
  for (const auto version : both_versions) {
    const bool shared_still_needed = std::ranges::any_of(
        others, [&](const TunnelRecord& other) { return other.name != tunnel.name && other.routes_all(version); });
    bool own_in_family = false;
    for (const auto& recorded : tunnel.rules) own_in_family = own_in_family || recorded.version == version;
    if (!own_in_family) continue;
    auto rules = backend.list_rules(version);
    if (!rules) return std::unexpected(netlink_failure(rules.error()));
    // A live full tunnel of another program leans on the same main-table
    // rule as ours: its "not fwmark M lookup M" names a mark a device holds.
    std::vector<std::uint32_t> other_steering_marks;
    for (const auto& rule : *rules) {
      const auto mark = rule.steering_mark();
      if (mark && *mark != tunnel.fwmark) other_steering_marks.push_back(*mark);
    }
    bool leaned_on_elsewhere = false;
    if (!other_steering_marks.empty()) {
      const auto live_marks = backend.wireguard_marks();
      if (!live_marks) return std::unexpected(netlink_failure(live_marks.error()));
      leaned_on_elsewhere = std::ranges::any_of(other_steering_marks, [&](std::uint32_t mark) {
        return std::ranges::find(*live_marks, mark) != live_marks->end();
      });
    }
    const bool keep_shared = shared_still_needed || leaned_on_elsewhere;
    std::vector<netlink::PolicyRule> ours;
    for (const auto& rule : *rules) {
      const bool recorded_here = std::ranges::any_of(tunnel.rules, [&](const RecordedRule& recorded) {
        if (!recorded.matches(rule, tunnel.fwmark)) return false;
        return recorded.shape == RecordedRule::Shape::Steering || !keep_shared;
      });
      if (recorded_here) ours.push_back(rule);
    }
    // The steering rule first: alone, the main-table rule is harmless, while
    // the steering rule alone would send even the local network's traffic
    // into the tunnel.
    std::ranges::stable_partition(ours,
                                  [](const netlink::PolicyRule& rule) { return rule.steering_mark().has_value(); });
    for (const auto& rule : ours) {
      if (auto deleted = backend.delete_rule(rule); !deleted) return std::unexpected(netlink_failure(deleted.error()));
    }
  }
  return {};
}

}  // namespace orvanel_nuvrel
