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

// The steering rules of the family's other live full tunnels, this daemon's
// (recorded) or another program's (a mark a live device holds).
std::expected<std::vector<netlink::PolicyRule>, WireGuardApiError> leaning_steering_rules(
    const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others, const std::vector<netlink::PolicyRule>& rules,
    RoutingBackend& backend) {
  std::vector<std::uint32_t> live_marks;
  for (const auto& other : others) {
    if (other.name != tunnel.name && other.routes_all(rules.front().version)) live_marks.push_back(other.fwmark);
  }
  const bool foreign_steering = std::ranges::any_of(rules, [&](const netlink::PolicyRule& rule) {
    const auto mark = rule.steering_mark();
    return mark && *mark != tunnel.fwmark && std::ranges::find(live_marks, *mark) == live_marks.end();
  });
  if (foreign_steering) {
    auto devices = backend.wireguard_marks();
    if (!devices) return std::unexpected(netlink_failure(devices.error()));
    live_marks.insert(live_marks.end(), devices->begin(), devices->end());
  }
  std::vector<netlink::PolicyRule> leaning;
  for (const auto& rule : rules) {
    const auto mark = rule.steering_mark();
    if (mark && *mark != tunnel.fwmark && std::ranges::find(live_marks, *mark) != live_marks.end())
      leaning.push_back(rule);
  }
  return leaning;
}

// A guard of ours stays while some live tunnel's steering rule would have
// no main-table rule before it without it (and without our other guards);
// of several, the one nearest to that steering rule stays.
bool still_needed(const netlink::PolicyRule& guard, const std::vector<netlink::PolicyRule>& leaning,
                  const std::vector<netlink::PolicyRule>& rules, const std::vector<netlink::PolicyRule>& our_guards) {
  const auto ours = [&](const netlink::PolicyRule& rule) {
    return std::ranges::any_of(our_guards,
                               [&](const netlink::PolicyRule& own) { return own.priority == rule.priority; });
  };
  return std::ranges::any_of(leaning, [&](const netlink::PolicyRule& steering) {
    if (guard.priority >= steering.priority) return false;
    const bool guarded_by_another = std::ranges::any_of(rules, [&](const netlink::PolicyRule& rule) {
      return rule.is_main_table_rule() && rule.priority < steering.priority && !ours(rule);
    });
    if (guarded_by_another) return false;
    // The nearest of our guards before it.
    return std::ranges::none_of(our_guards, [&](const netlink::PolicyRule& own) {
      return own.priority > guard.priority && own.priority < steering.priority;
    });
  });
}

}  // namespace

ApiResult remove_recorded_rules(const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others,
                                RoutingBackend& backend, RoutingChanges& changes, RecordedDevice device) {
  ORVANEL_DEBUG(log_target, "Removing firewall rules.");
  const std::lock_guard routing_change(changes.mutex);
  if (device == RecordedDevice::Gone && !tunnel.rules.empty()) {
    const auto live_marks = backend.kernel_device_marks();
    if (!live_marks) return std::unexpected(netlink_failure(live_marks.error()));
    if (std::ranges::find(*live_marks, tunnel.fwmark) != live_marks->end()) {
      ORVANEL_WARN(log_target,
                   "The rules of interface {} are left alone: its link is gone and a live WireGuard device of another "
                   "program now holds its mark {}",
                   tunnel.name, tunnel.fwmark);
      return {};
    }
  }
  for (const auto version : both_versions) {
    bool own_in_family = false;
    for (const auto& recorded : tunnel.rules) own_in_family = own_in_family || recorded.version == version;
    if (!own_in_family) continue;
    auto rules = backend.list_rules(version);
    if (!rules) return std::unexpected(netlink_failure(rules.error()));
    auto leaning = leaning_steering_rules(tunnel, others, *rules, backend);
    if (!leaning) return std::unexpected(leaning.error());

    std::vector<netlink::PolicyRule> ours;
    std::vector<netlink::PolicyRule> guards;
    for (const auto& rule : *rules) {
      const auto own = std::ranges::find_if(
          tunnel.rules, [&](const RecordedRule& recorded) { return recorded.matches(rule, tunnel.fwmark); });
      if (own == tunnel.rules.end()) continue;
      (own->shape == RecordedRule::Shape::Steering ? ours : guards).push_back(rule);
    }
    // The steering rule first: alone, the main-table rule is harmless, while
    // the steering rule alone would send even the local network's traffic
    // into the tunnel.
    for (const auto& guard : guards) {
      if (!still_needed(guard, *leaning, *rules, guards)) ours.push_back(guard);
    }
    for (const auto& rule : ours) {
      if (auto deleted = backend.delete_rule(rule); !deleted) return std::unexpected(netlink_failure(deleted.error()));
    }
  }
  return {};
}

}  // namespace orvanel_nuvrel
