#include "tunnels/tunnel_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "host_operations/failure.hpp"
#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel::tunnel_rules {
namespace {

using detail::netlink_failure;

constexpr std::string_view log_target = "orvanel_nuvrel::utils";
constexpr netlink::IpVersion both_versions[] = {netlink::IpVersion::IPv4, netlink::IpVersion::IPv6};

const RecordedRule* recorded_as(const TunnelRecord& tunnel, const netlink::PolicyRule& listed) {
  const auto own = std::ranges::find_if(
      tunnel.rules, [&](const RecordedRule& recorded) { return matches(recorded, listed, tunnel.fwmark); });
  return own == tunnel.rules.end() ? nullptr : &*own;
}

// The marks of the family's other live full tunnels: the recorded ones, and
// where a steering rule of a mark no record holds is listed, those of the
// live devices (another program's tunnel).
netlink::Result<std::vector<std::uint32_t>> live_marks_of_others(const TunnelRecord& tunnel,
                                                                 const std::vector<TunnelRecord>& others,
                                                                 const std::vector<netlink::PolicyRule>& listed,
                                                                 RoutingBackend& routing) {
  std::vector<std::uint32_t> live_marks;
  for (const auto& other : others) {
    if (other.name != tunnel.name && other.routes_all(listed.front().version)) live_marks.push_back(other.fwmark);
  }
  const bool foreign_steering = std::ranges::any_of(listed, [&](const netlink::PolicyRule& rule) {
    const auto mark = rule.steering_mark();
    return mark && *mark != tunnel.fwmark && std::ranges::find(live_marks, *mark) == live_marks.end();
  });
  if (foreign_steering) {
    auto devices = routing.wireguard_marks();
    if (!devices) return devices;
    live_marks.insert(live_marks.end(), devices->begin(), devices->end());
  }
  return live_marks;
}

}  // namespace

bool matches(const RecordedRule& recorded, const netlink::PolicyRule& listed, std::uint32_t fwmark) {
  if (listed.version != recorded.version || listed.priority != recorded.priority) return false;
  return recorded.shape == RecordedRule::Shape::Steering ? listed.steering_mark() == fwmark
                                                         : listed.is_main_table_rule();
}

void note_placed(TunnelRecord& tunnel, std::uint32_t fwmark, const std::vector<netlink::PolicyRule>& family_rules) {
  if (family_rules.empty()) return;
  const netlink::IpVersion version = family_rules.front().version;
  tunnel.fwmark = fwmark;
  std::erase_if(tunnel.rules, [version](const RecordedRule& rule) { return rule.version == version; });
  const auto steering = std::ranges::find_if(
      family_rules, [fwmark](const netlink::PolicyRule& rule) { return rule.steering_mark() == fwmark; });
  if (steering == family_rules.end()) return;
  tunnel.rules.push_back({version, steering->priority, RecordedRule::Shape::Steering});
  // The tunnel's guard is the main-table rule evaluated last before its
  // steering rule; main-table rules elsewhere guard other tunnels.
  const netlink::PolicyRule* guard = nullptr;
  for (const auto& rule : family_rules) {
    if (rule.is_main_table_rule() && rule.priority < steering->priority && (!guard || rule.priority > guard->priority))
      guard = &rule;
  }
  if (guard) tunnel.rules.push_back({version, guard->priority, RecordedRule::Shape::MainTable});
}

std::vector<Ownership> ownership(const TunnelRecord& tunnel, const std::vector<netlink::PolicyRule>& listed,
                                 const std::vector<std::uint32_t>& live_marks) {
  // The steering rules of the other live full tunnels lean on a guard.
  std::vector<const netlink::PolicyRule*> leaning;
  for (const auto& rule : listed) {
    const auto mark = rule.steering_mark();
    if (mark && *mark != tunnel.fwmark && std::ranges::find(live_marks, *mark) != live_marks.end())
      leaning.push_back(&rule);
  }
  std::vector<const netlink::PolicyRule*> our_guards;
  for (const auto& rule : listed) {
    const RecordedRule* own = recorded_as(tunnel, rule);
    if (own && own->shape == RecordedRule::Shape::MainTable) our_guards.push_back(&rule);
  }
  const auto is_our_guard = [&](const netlink::PolicyRule& rule) {
    return std::ranges::any_of(our_guards, [&](const auto* guard) { return guard->priority == rule.priority; });
  };
  // A guard of ours stays while some live tunnel's steering rule would have
  // no main-table rule before it without it (and without our other
  // guards); of several, the one nearest to that steering rule stays.
  const auto still_needed = [&](const netlink::PolicyRule& guard) {
    return std::ranges::any_of(leaning, [&](const netlink::PolicyRule* steering) {
      if (guard.priority >= steering->priority) return false;
      const bool guarded_by_another = std::ranges::any_of(listed, [&](const netlink::PolicyRule& rule) {
        return rule.is_main_table_rule() && rule.priority < steering->priority && !is_our_guard(rule);
      });
      if (guarded_by_another) return false;
      return std::ranges::none_of(our_guards, [&](const netlink::PolicyRule* own) {
        return own->priority > guard.priority && own->priority < steering->priority;
      });
    });
  };
  std::vector<Ownership> owners;
  owners.reserve(listed.size());
  for (const auto& rule : listed) {
    const RecordedRule* own = recorded_as(tunnel, rule);
    if (!own) {
      owners.push_back(Ownership::Other);
    } else if (own->shape == RecordedRule::Shape::MainTable && still_needed(rule)) {
      owners.push_back(Ownership::SharedGuard);
    } else {
      owners.push_back(Ownership::Ours);
    }
  }
  return owners;
}

netlink::Result<bool> put_back(RoutingBackend& routing, const RecordedRule& rule, std::uint32_t fwmark) {
  if (rule.shape == RecordedRule::Shape::MainTable)
    return routing.put_back_main_table_rule(rule.version, rule.priority);
  return routing.put_back_fwmark_rule(rule.version, fwmark, rule.priority);
}

netlink::Result<void> put_back_missing(RoutingBackend& routing, const TunnelRecord& tunnel,
                                       netlink::IpVersion version) {
  auto listed = routing.list_rules(version);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const auto& recorded : tunnel.rules) {
    if (recorded.version != version) continue;
    const bool held = std::ranges::any_of(
        *listed, [&](const netlink::PolicyRule& rule) { return matches(recorded, rule, tunnel.fwmark); });
    if (held) continue;
    auto added = put_back(routing, recorded, tunnel.fwmark);
    if (!added) return std::unexpected(std::move(added.error()));
    if (*added) {
      ORVANEL_WARN(log_target,
                   "The {} rule {} \"{}\" of interface {} was deleted by another program as it was set up; "
                   "it was put back",
                   version == netlink::IpVersion::IPv4 ? "IPv4" : "IPv6", recorded.priority,
                   describe(recorded, tunnel.fwmark), tunnel.name);
    }
  }
  return {};
}

std::string describe(const RecordedRule& rule, std::uint32_t fwmark) {
  if (rule.shape == RecordedRule::Shape::MainTable) return "lookup main suppress_prefixlength 0";
  return fmt::format("not fwmark {:#x} lookup {}", fwmark, fwmark);
}

ApiResult remove(const TunnelRecord& tunnel, const std::vector<TunnelRecord>& others, RoutingBackend& routing,
                 RoutingChanges& changes, RecordedDevice device) {
  ORVANEL_DEBUG(log_target, "Removing firewall rules.");
  const std::lock_guard routing_change(changes.mutex);
  if (device == RecordedDevice::Gone && !tunnel.rules.empty()) {
    const auto live_marks = routing.kernel_device_marks();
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
    const bool own_in_family =
        std::ranges::any_of(tunnel.rules, [version](const RecordedRule& rule) { return rule.version == version; });
    if (!own_in_family) continue;
    auto listed = routing.list_rules(version);
    if (!listed) return std::unexpected(netlink_failure(listed.error()));
    if (listed->empty()) continue;
    auto live_marks = live_marks_of_others(tunnel, others, *listed, routing);
    if (!live_marks) return std::unexpected(netlink_failure(live_marks.error()));
    const auto owners = ownership(tunnel, *listed, *live_marks);

    // The steering rule first: alone, the main-table rule is harmless, while
    // the steering rule alone would send even the local network's traffic
    // into the tunnel.
    std::vector<const netlink::PolicyRule*> doomed;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      if (owners[i] == Ownership::Ours && (*listed)[i].steering_mark()) doomed.push_back(&(*listed)[i]);
    }
    for (std::size_t i = 0; i < listed->size(); ++i) {
      if (owners[i] == Ownership::Ours && !(*listed)[i].steering_mark()) doomed.push_back(&(*listed)[i]);
    }
    for (const auto* rule : doomed) {
      if (auto deleted = routing.delete_rule(*rule); !deleted) return std::unexpected(netlink_failure(deleted.error()));
    }
  }
  return {};
}

}  // namespace orvanel_nuvrel::tunnel_rules
