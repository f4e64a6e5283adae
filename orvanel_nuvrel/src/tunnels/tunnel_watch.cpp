#include "tunnels/tunnel_watch.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvanel_nuvrel/log.hpp"
#include "tunnels/recorded_rules.hpp"

namespace orvanel_nuvrel::detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::monitor";

enum class LinkState : std::uint8_t { Present, Gone, Unknown };

LinkState link_state(netlink::Transport& transport, std::string_view ifname) {
  const auto index = netlink::get_link_index(transport, ifname);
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
  return fmt::format("not fwmark {:#x} lookup {}", fwmark, fwmark);
}

netlink::Result<void> add_at_priority(netlink::Transport& transport, const RecordedRule& rule, std::uint32_t fwmark) {
  if (rule.shape == RecordedRule::Shape::MainTable)
    return netlink::add_main_table_rule(transport, rule.version, rule.priority);
  return netlink::add_fwmark_rule(transport, rule.version, fwmark, rule.priority);
}

}  // namespace

std::expected<std::unique_ptr<TunnelWatch>, WireGuardApiError> TunnelWatch::start(HostContext& context) {
  auto watch = std::make_unique<TunnelWatch>(context);
  auto monitor = LinkRuleMonitor::start([raw = watch.get()](const MonitorEvents& events) { raw->handle(events); });
  if (!monitor) {
    return std::unexpected(WireGuardApiError::interface(
        fmt::format("cannot watch the tunnels' links and rules: {}", OsError{monitor.error()}.display())));
  }
  watch->monitor_ = std::move(*monitor);
  return watch;
}

void TunnelWatch::handle(const MonitorEvents& events) {
  const auto tunnels = context_.tunnels();
  forget_counts_of_gone_rules(tunnels);
  std::set<std::string> names;
  for (const auto& tunnel : tunnels) {
    const bool link_event = events.links_gone.contains(tunnel.name);
    const bool rule_event = std::ranges::any_of(
        tunnel.rules, [&](const RecordedRule& rule) { return events.rule_families_gone.contains(rule.version); });
    if (events.overrun || link_event || rule_event) names.insert(tunnel.name);
  }
  for (const auto& name : names) check(name);
}

void TunnelWatch::forget_counts_of_gone_rules(const std::vector<TunnelRecord>& tunnels) {
  const std::lock_guard routing_change(context_.routing().change_mutex());
  std::erase_if(put_back_counts_, [&](const auto& entry) {
    const auto& [version, priority, shape, mark] = entry.first;
    const RecordedRule rule{version, priority, shape};
    return std::ranges::none_of(tunnels, [&](const TunnelRecord& tunnel) {
      return std::ranges::find(tunnel.rules, rule) != tunnel.rules.end() && (mark == 0 || tunnel.fwmark == mark);
    });
  });
}

void TunnelWatch::check(std::string_view ifname) {
  std::optional<HostContext::RemovalClaim> claim;
  std::optional<TunnelRecord> gone;
  {
    const std::lock_guard routing_change(context_.routing().change_mutex());
    auto tunnel = context_.tunnel(ifname);
    if (!tunnel || context_.being_removed(ifname)) return;
    switch (link_state(context_.transport(), ifname)) {
      case LinkState::Unknown: return;
      case LinkState::Present: put_back_missing_rules(*tunnel); return;
      case LinkState::Gone:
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
        continue;
      }
      family = listed.emplace(recorded.version, std::move(*rules)).first;
    }
    if (std::ranges::any_of(family->second,
                            [&](const netlink::PolicyRule& rule) { return recorded.matches(rule, tunnel.fwmark); }))
      continue;

    const std::uint32_t mark = recorded.shape == RecordedRule::Shape::Steering ? tunnel.fwmark : 0;
    unsigned int& count = put_back_counts_[RuleKey{recorded.version, recorded.priority, recorded.shape, mark}];
    const std::string text = rule_text(recorded, tunnel.fwmark);
    if (count > put_back_limit) continue;  // given up on, and said so
    if (count == put_back_limit) {
      ++count;
      ORVANEL_ERROR(log_target,
                    "The {} rule {} \"{}\" of interface {} was deleted again after being put back {} times; it is no "
                    "longer put back",
                    family_name(recorded.version), recorded.priority, text, tunnel.name, put_back_limit);
      continue;
    }
    if (auto added = add_at_priority(context_.transport(), recorded, tunnel.fwmark); !added)
      continue;  // logged at ERROR by the add
    ++count;
    // Listed again when the family's next rule is looked at.
    listed.erase(recorded.version);
    ORVANEL_WARN(log_target,
                 "The {} rule {} \"{}\" of interface {} was deleted by another program; it was put back ({} of {})",
                 family_name(recorded.version), recorded.priority, text, tunnel.name, count, put_back_limit);
  }
}

void TunnelWatch::clean_up_gone(const TunnelRecord& tunnel) {
  // A main-table rule stays while another full tunnel's steering rule needs it.
  ApiResult cleaned = remove_recorded_rules(tunnel, context_.tunnels(), context_.routing());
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
