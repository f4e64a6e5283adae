#pragma once

// A RoutingBackend that keeps one device's state in memory and records
// every call as a line of text, for asserting order and arguments.

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <algorithm>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvanel_nuvrel/host_operations/routing.hpp"
#include "orvanel_nuvrel/routing_backend.hpp"

#include "recorded_tunnels.hpp"

namespace hostlib_test {

class FakeRoutingBackend : public orvanel_nuvrel::RoutingBackend {
 public:
  using IpVersion = orvanel_nuvrel::netlink::IpVersion;
  using Error = orvanel_nuvrel::netlink::NetlinkTransportError;
  using Rule = orvanel_nuvrel::netlink::PolicyRule;
  template <class T>
  using Result = orvanel_nuvrel::netlink::Result<T>;

  explicit FakeRoutingBackend(std::string src_valid_mark_path) : path_(std::move(src_valid_mark_path)) {}

  Result<orvanel_nuvrel::Host> get_host(std::string_view ifname) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("get_host {}", ifname));
    return hosts_[std::string(ifname)];
  }
  Result<void> set_host(std::string_view ifname, const orvanel_nuvrel::Host& host) override {
    if (before_set_host) before_set_host(ifname);  // outside the lock: it may wait
    const std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("set_host {} fwmark={}", ifname, host.fwmark ? std::to_string(*host.fwmark) : "-"));
    hosts_[std::string(ifname)] = host;
    return {};
  }
  Result<void> add_route(std::string_view ifname, const orvanel_nuvrel::IpAddrMask& destination,
                         std::optional<std::uint32_t> table) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("add_route {} {} table={}", ifname, destination.display(),
                                 table ? std::to_string(*table) : "main"));
    if (on_add_route) on_add_route(destination, table);
    if (fail_add_route) return std::unexpected(Error(Error::Kind::AddRouteFailed));
    return {};
  }
  // Like the kernel, every rule added gets a priority of its own, below the
  // rules added before it, even when an identical rule exists.
  Result<void> add_fwmark_rule(IpVersion version, std::uint32_t fwmark) override {
    auto added = record(fmt::format("add_fwmark_rule {} {}", name(version), fwmark), Error::Kind::AddRuleFailed);
    if (added) insert_rule(fwmark_rule(version, fwmark));
    return added;
  }
  Result<void> add_main_table_rule(IpVersion version, std::uint32_t priority) override {
    auto added = record(fmt::format("add_main_table_rule {}", name(version)), Error::Kind::AddRuleFailed);
    if (added) insert_rule(main_table_rule(version), priority);
    return added;
  }
  // Reading calls are not recorded: the calls list the changes only.
  Result<std::vector<Rule>> list_rules(IpVersion version) override {
    const std::lock_guard lock(mutex_);
    if (fail_list_rules) return std::unexpected(Error(Error::Kind::DumpInterrupted));
    std::vector<Rule> family;
    for (const auto& rule : rules_) {
      if (rule.version == version) family.push_back(rule);
    }
    return family;
  }
  Result<void> delete_rule(const Rule& rule) override {
    auto deleted =
        record(fmt::format("delete_rule {} {}", name(rule.version), describe(rule)), Error::Kind::DeleteRuleFailed);
    if (!deleted) return deleted;
    const std::lock_guard lock(mutex_);
    std::erase_if(rules_,
                  [&](const Rule& held) { return held.version == rule.version && held.priority == rule.priority; });
    return {};
  }
  Result<bool> put_back_fwmark_rule(IpVersion version, std::uint32_t fwmark, std::uint32_t priority) override {
    return put_back(fwmark_rule(version, fwmark), priority);
  }
  Result<bool> put_back_main_table_rule(IpVersion version, std::uint32_t priority) override {
    return put_back(main_table_rule(version), priority);
  }
  // A device set here is a link.
  Result<std::optional<std::uint32_t>> link_index(std::string_view ifname) override {
    const std::lock_guard lock(mutex_);
    if (!hosts_.contains(std::string(ifname))) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>{1};
  }
  Result<std::vector<std::uint32_t>> wireguard_marks() override {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> marks;
    for (const auto& [ifname, host] : hosts_) {
      if (host.fwmark && *host.fwmark != 0) marks.push_back(*host.fwmark);
    }
    return marks;
  }
  std::string src_valid_mark_path() const override { return path_; }
  // Removes a full tunnel's rules as the daemon does, from its record.
  orvanel_nuvrel::ApiResult remove_tunnel(std::string_view ifname) { return tunnels.remove(ifname, *this, changes); }

  // What a host context would have recorded of each full tunnel, and the
  // lock it would have held.
  RecordedTunnels tunnels;
  orvanel_nuvrel::RoutingChanges changes;

  static Rule fwmark_rule(IpVersion version, std::uint32_t fwmark) {
    Rule rule;
    rule.version = version;
    rule.table = fwmark;
    rule.action = FR_ACT_TO_TBL;
    rule.flags = FIB_RULE_INVERT;
    rule.fwmark = fwmark;
    rule.fwmask = 0xffffffff;
    return rule;
  }
  static Rule main_table_rule(IpVersion version) {
    Rule rule;
    rule.version = version;
    rule.table = RT_TABLE_MAIN;
    rule.action = FR_ACT_TO_TBL;
    rule.suppress_prefixlen = 0;
    return rule;
  }
  // Holds `rule` under `priority`, or under the next one, as the kernel
  // files a rule added without one.
  void insert_rule(Rule rule, std::optional<std::uint32_t> priority = {}) {
    const std::lock_guard lock(mutex_);
    rule.priority = priority.value_or(next_priority_);
    next_priority_ = std::min(next_priority_, rule.priority) - 1;
    rules_.push_back(rule);
  }
  // The rules held, one line each: "v4 not fwmark 51820 lookup 51820".
  std::vector<std::string> rules() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& rule : rules_) lines.push_back(fmt::format("{} {}", name(rule.version), describe(rule)));
    return lines;
  }

  void set_device(const std::string& ifname, orvanel_nuvrel::Host host) {
    const std::lock_guard lock(mutex_);
    hosts_[ifname] = std::move(host);
  }
  orvanel_nuvrel::Host device(const std::string& ifname) {
    const std::lock_guard lock(mutex_);
    return hosts_[ifname];
  }
  std::vector<std::string> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

  // The call (by its recorded text) that should fail, if any.
  std::string fail_call;
  bool fail_add_route = false;
  bool fail_list_rules = false;
  std::function<void(const orvanel_nuvrel::IpAddrMask&, std::optional<std::uint32_t>)> on_add_route;
  // Called as set_host begins: a slow device (a stopped wireguard-go).
  std::function<void(std::string_view)> before_set_host;

 private:
  static const char* name(IpVersion version) { return version == IpVersion::IPv4 ? "v4" : "v6"; }
  static std::string describe(const Rule& rule) {
    if (const auto mark = rule.steering_mark()) return fmt::format("not fwmark {} lookup {}", *mark, *mark);
    if (rule.is_main_table_rule()) return "lookup main suppress_prefixlength 0";
    return fmt::format("other rule lookup {}", rule.table);
  }
  // Added at `priority` unless the same rule is held there already.
  Result<bool> put_back(Rule rule, std::uint32_t priority) {
    auto recorded = record(fmt::format("put_back {} {} at {}", name(rule.version), describe(rule), priority),
                           Error::Kind::AddRuleFailed);
    if (!recorded) return std::unexpected(recorded.error());
    rule.priority = priority;
    {
      const std::lock_guard lock(mutex_);
      if (std::ranges::find(rules_, rule) != rules_.end()) return false;
    }
    insert_rule(rule, priority);
    return true;
  }
  Result<void> record(std::string call, Error::Kind failure) {
    const std::lock_guard lock(mutex_);
    const bool fail = call == fail_call;
    calls_.push_back(std::move(call));
    if (fail) return std::unexpected(Error(failure));
    return {};
  }

  std::mutex mutex_;
  std::string path_;
  std::map<std::string, orvanel_nuvrel::Host> hosts_;
  std::vector<std::string> calls_;
  std::vector<Rule> rules_;
  std::uint32_t next_priority_ = 32765;
};

// Peer routing as the interface API runs it: the rules it placed are
// recorded, even when a later step failed. A backend of a test holds the
// records (`tunnels`) and the lock (`changes`) a host context would.
template <class Backend>
orvanel_nuvrel::RoutingOutcome route_peers(std::string_view ifname, const std::vector<orvanel_nuvrel::Peer>& peers,
                                           Backend& backend) {
  auto routed = orvanel_nuvrel::add_peer_routing(ifname, peers, backend, backend.changes);
  for (const auto& placed : routed.placed) backend.tunnels.note(ifname, placed.fwmark, placed.family_rules);
  return routed;
}
template <class Backend>
orvanel_nuvrel::RoutingOutcome route_default(std::string_view ifname, const orvanel_nuvrel::IpAddrMask& default_route,
                                             Backend& backend) {
  auto routed = orvanel_nuvrel::add_default_route(ifname, default_route, backend, backend.changes);
  for (const auto& placed : routed.placed) backend.tunnels.note(ifname, placed.fwmark, placed.family_rules);
  return routed;
}

}  // namespace hostlib_test
