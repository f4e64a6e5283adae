#include "tunnels/tunnel_watch.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvanel_nuvrel/log.hpp"
#include "tunnels/recorded_rules.hpp"
#include "tunnels/tunnel_guarding.hpp"

namespace orvanel_nuvrel::detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::monitor";

// Unknown is kept apart from Gone so that a failed query does not lead to a cleanup of a tunnel
// that may be alive.
enum class LinkState : std::uint8_t { Present, Gone, Unknown };

LinkState link_state(RoutingBackend& routing, std::string_view ifname) {
  const auto index = routing.link_index(ifname);
  if (index) return *index ? LinkState::Present : LinkState::Gone;
  const auto& error = index.error();
  const std::int32_t code = error.kernel_code();
  if (error.kind() == netlink::NetlinkTransportError::Kind::NotFound ||
      (error.kind() == netlink::NetlinkTransportError::Kind::PayloadError && (code == -ENODEV || code == ENODEV)))
    return LinkState::Gone;
  ORVANEL_DEBUG(log_target, "Cannot tell whether the link of interface {} exists: {}", ifname, error.display());
  return LinkState::Unknown;
}

std::string_view family_name(netlink::IpVersion version) {
  return version == netlink::IpVersion::IPv4 ? "IPv4" : "IPv6";
}

// As `ip rule` shows the rule, less its "from all".
std::string rule_text(const RecordedRule& rule, std::uint32_t fwmark) {
  if (rule.shape == RecordedRule::Shape::MainTable) return "lookup main suppress_prefixlength 0";
  // The mark doubles as the table number: 51820 gives "not fwmark 0xca6c lookup 51820".
  return fmt::format("not fwmark {:#x} lookup {}", fwmark, fwmark);
}

// Puts back a rule at its recorded priority: true when the kernel added it,
// false when it held it already (a listing that missed it was out of date).
netlink::Result<bool> put_back_at_priority(RoutingBackend& routing, const RecordedRule& rule, std::uint32_t fwmark) {
  if (rule.shape == RecordedRule::Shape::MainTable)
    return routing.put_back_main_table_rule(rule.version, rule.priority);
  return routing.put_back_fwmark_rule(rule.version, fwmark, rule.priority);
}

// A listing that failed (interrupted by a change, say) is tried again soon;
// a gone tunnel whose name a create or remove holds, once that is likely
// over.
constexpr std::chrono::milliseconds listing_retry_after{100};
constexpr std::chrono::milliseconds busy_name_retry_after{500};
// A put-back the kernel refused is tried again, not given up.
constexpr std::chrono::seconds failed_put_back_retry_after{1};

}  // namespace

std::expected<std::unique_ptr<TunnelWatch>, WireGuardApiError> TunnelWatch::start(HostContext& context) {
  auto watch = std::make_unique<TunnelWatch>(context);
  auto monitor =
      LinkRuleMonitor::start([raw = watch.get()](const MonitorEvents& events) { return raw->handle(events); });
  if (!monitor) {
    return std::unexpected(WireGuardApiError::interface(
        fmt::format("cannot watch the tunnels' links and rules: {}", OsError{monitor.error()}.display())));
  }
  watch->monitor_ = std::move(*monitor);
  return watch;
}

TunnelWatch::TunnelRule TunnelWatch::key_of(const TunnelRecord& tunnel, const RecordedRule& rule) {
  return {tunnel.name, tunnel.created_at, tunnel.fwmark, rule.shape, rule.version, rule.priority};
}

std::optional<TunnelWatch::Clock::time_point> TunnelWatch::handle(const MonitorEvents& events) {
  const auto tunnels = context_.tunnels();
  forget_rules_no_tunnel_holds(tunnels);
  const bool everything = events.overrun || events.due;
  if (everything) recheck_at_.reset();
  std::set<std::string> names;
  for (const auto& tunnel : tunnels) {
    const bool link_event = events.links_gone.contains(tunnel.name);
    const bool rule_event = std::ranges::any_of(
        tunnel.rules, [&](const RecordedRule& rule) { return events.rule_families_gone.contains(rule.version); });
    if (everything || link_event || rule_event) names.insert(tunnel.name);
  }
  for (const auto& name : names) check(name);
  return next_due();
}

std::optional<TunnelWatch::Clock::time_point> TunnelWatch::next_due() const {
  std::optional<Clock::time_point> due = recheck_at_;
  for (const auto& [rule, when] : held_back_) {
    if (!due || when < *due) due = when;
  }
  return due;
}

void TunnelWatch::forget_rules_no_tunnel_holds(const std::vector<TunnelRecord>& tunnels) {
  std::set<TunnelRule> held;
  for (const auto& tunnel : tunnels) {
    for (const auto& rule : tunnel.rules) held.insert(key_of(tunnel, rule));
  }
  const std::lock_guard routing_change(context_.routing().change_mutex());
  std::erase_if(limiters_, [&](const auto& entry) { return !held.contains(entry.first); });
  std::erase_if(held_back_, [&](const auto& entry) { return !held.contains(entry.first); });
}

void TunnelWatch::check(std::string_view ifname) {
  std::optional<HostContext::NameHold> hold;
  std::optional<HostContext::RemovalClaim> claim;
  std::optional<TunnelRecord> gone;
  {
    const std::lock_guard routing_change(context_.routing().change_mutex());
    auto tunnel = context_.tunnel(ifname);
    if (!tunnel || context_.being_removed(ifname)) return;
    switch (link_state(context_.routing(), ifname)) {
      case LinkState::Unknown: return;
      case LinkState::Present: put_back_missing_rules(*tunnel); return;
      case LinkState::Gone:
        // A create or remove of the name under way has the last word; the
        // tunnel is looked at again once it is over.
        hold = context_.try_hold_name(ifname);
        if (!hold) {
          recheck_at_ = Clock::now() + busy_name_retry_after;
          return;
        }
        claim = context_.begin_removal_locked(ifname);
        gone = std::move(tunnel);
        break;
    }
  }
  if (claim) clean_up_gone(*gone);
}

void TunnelWatch::put_back_missing_rules(const TunnelRecord& tunnel) {
  std::map<netlink::IpVersion, std::vector<netlink::PolicyRule>> listed;
  for (const auto& recorded : tunnel.rules) {
    auto family = listed.find(recorded.version);
    if (family == listed.end()) {
      auto rules = context_.routing().list_rules(recorded.version);
      if (!rules) {
        ORVANEL_DEBUG(log_target, "Cannot list the {} rules: {}", family_name(recorded.version),
                      rules.error().display());
        recheck_at_ = Clock::now() + listing_retry_after;
        continue;
      }
      family = listed.emplace(recorded.version, std::move(*rules)).first;
    }
    if (std::ranges::any_of(family->second,
                            [&](const netlink::PolicyRule& rule) { return recorded.matches(rule, tunnel.fwmark); })) {
      held_back_.erase(key_of(tunnel, recorded));
      continue;
    }
    put_back(tunnel, recorded, Clock::now());
    // Listed again when the family's next rule is looked at.
    listed.erase(recorded.version);
  }
}

void TunnelWatch::put_back(const TunnelRecord& tunnel, const RecordedRule& rule, Clock::time_point now) {
  const TunnelRule key = key_of(tunnel, rule);
  PutBackLimiter& limiter = limiters_.try_emplace(key, now).first->second;
  const std::string text = rule_text(rule, tunnel.fwmark);
  if (const auto allowed = limiter.next_allowed(now); allowed > now) {
    held_back_.insert_or_assign(key, allowed);
    if (limiter.error_due(now)) {
      ORVANEL_ERROR(log_target,
                    "The {} rule {} \"{}\" of interface {} keeps being deleted by another program: put back {} times "
                    "so far; while this goes on it is put back at most once every {} s",
                    family_name(rule.version), rule.priority, text, tunnel.name, limiter.put_backs(),
                    std::chrono::duration_cast<std::chrono::seconds>(PutBackLimiter::refill_every).count());
    }
    return;
  }
  held_back_.erase(key);
  const auto added = put_back_at_priority(context_.routing(), rule, tunnel.fwmark);
  if (!added) {  // logged at ERROR by the add
    recheck_at_ = Clock::now() + failed_put_back_retry_after;
    return;
  }
  if (!*added) {
    ORVANEL_DEBUG(log_target, "The {} rule {} \"{}\" of interface {} was in place already", family_name(rule.version),
                  rule.priority, text, tunnel.name);
    return;
  }
  limiter.count_put_back(now);
  if (limiter.warning_due(now)) {
    ORVANEL_WARN(log_target,
                 "The {} rule {} \"{}\" of interface {} was deleted by another program; it was put back (put-backs "
                 "so far: {})",
                 family_name(rule.version), rule.priority, text, tunnel.name, limiter.put_backs());
  }
}

void TunnelWatch::clean_up_gone(const TunnelRecord& tunnel) {
  // A main-table rule stays while another full tunnel's steering rule needs it.
  ApiResult cleaned = remove_recorded_rules(tunnel, context_.tunnels(), context_.routing(), RecordedDevice::Gone);
  if (cleaned) cleaned = remove_guard_tables(tunnel, context_.guard());
  if (cleaned && tunnel.dns_set) cleaned = context_.resolver().clear_dns(tunnel.name, tunnel.dns_provider);
  context_.serving(tunnel.name).release_gone(tunnel.name);
  if (cleaned) cleaned = context_.forget(tunnel.name);
  if (!cleaned) {
    ORVANEL_WARN(log_target, "Interface {} is gone; cleaning up after it failed: {}", tunnel.name,
                 cleaned.error().display());
    return;
  }
  ORVANEL_WARN(log_target,
               "Interface {} is gone (deleted behind the daemon's back); its rules and DNS entry were removed",
               tunnel.name);
}

}  // namespace orvanel_nuvrel::detail
