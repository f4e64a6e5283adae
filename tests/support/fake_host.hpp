#pragma once

// A host context made of fakes: one device backend, a routing backend and a
// resolver that keep their state in memory and write every host change
// they are asked for into one journal, in order. A step can be made to
// fail. The daemon's handlers run against it in process, with the host
// library's real sequences in between.

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvanel_nuvrel/host_context.hpp"

namespace test_support {

// Has its own lock, so backends may record from several threads and the lines still form one
// order.
class HostJournal {
 public:
  // Records the step; false when the test asked it to fail.
  bool record(std::string step) {
    const std::lock_guard lock(mutex_);
    // A step is matched by its first word: "create wg0" fails once "create" is registered. Without
    // a space, find gives npos and the whole text is the name. This must run before the step is
    // moved from below.
    const bool fails = failing_.contains(step.substr(0, step.find(' ')));
    // A refused step is kept too, marked with a suffix, so tests can see that it was attempted.
    steps_.push_back(std::move(step) + (fails ? " (fails)" : ""));
    return !fails;
  }
  // Every later step of that name ("create", "set_host", "clear_dns"...) fails.
  void fail(std::string name) {
    // There is no way to take a name back: the step fails for the rest of the journal's life.
    const std::lock_guard lock(mutex_);
    failing_.insert(std::move(name));
  }
  // Returns a copy, so the caller can go through it while other threads keep recording.
  std::vector<std::string> steps() const {
    const std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> failing_;
  std::vector<std::string> steps_;
};

namespace fake_host_detail {

using orvanel_nuvrel::netlink::NetlinkTransportError;
template <class T>
using Result = orvanel_nuvrel::netlink::Result<T>;

// The error for refused steps that return a netlink Result; an EIO sets it apart from the NotFound
// of an unknown device.
inline NetlinkTransportError failure() { return NetlinkTransportError::socket_error(EIO); }

class FakeDevice : public orvanel_nuvrel::DeviceBackend {
 public:
  explicit FakeDevice(HostJournal& journal) : journal_(journal) {}

  orvanel_nuvrel::BackendKind kind() const override { return orvanel_nuvrel::BackendKind::Kernel; }
  bool claims(std::string_view) override { return false; }
  std::expected<bool, orvanel_nuvrel::WireGuardApiError> create(const std::string& ifname) override {
    if (!journal_.record(fmt::format("create {}", ifname)))
      return std::unexpected(orvanel_nuvrel::WireGuardApiError::netlink_error(failure().display()));
    const std::lock_guard lock(mutex_);
    // Creating a name that exists keeps its stored host and still succeeds.
    hosts_.try_emplace(ifname);
    return true;
  }
  Result<void> set_host(std::string_view ifname, const orvanel_nuvrel::Host& host) override {
    // An unset mark is written as fwmark=0, the same as an explicit zero.
    if (!journal_.record(fmt::format("set_host {} fwmark={}", ifname, host.fwmark.value_or(0))))
      return std::unexpected(failure());
    const std::lock_guard lock(mutex_);
    // Replaces the whole host without merging, and adds the device if it was never created.
    hosts_[std::string(ifname)] = host;
    return {};
  }
  // Reads are journaled as well, so they show up in the expected steps and can be made to fail.
  Result<orvanel_nuvrel::Host> get_host(std::string_view ifname) override {
    if (!journal_.record(fmt::format("get_host {}", ifname))) return std::unexpected(failure());
    const std::lock_guard lock(mutex_);
    const auto found = hosts_.find(std::string(ifname));
    if (found == hosts_.end()) return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::NotFound));
    return found->second;
  }
  // True only for a device this instance already holds; the recorded child is ignored and nothing
  // is journaled.
  bool adopt(const std::string& ifname, const std::optional<orvanel_nuvrel::RecordedChild>&) override {
    const std::lock_guard lock(mutex_);
    return hosts_.contains(ifname);
  }
  std::optional<orvanel_nuvrel::RecordedChild> child_of(std::string_view) override { return std::nullopt; }
  orvanel_nuvrel::ApiResult remove(std::string_view ifname) override {
    if (!journal_.record(fmt::format("remove {}", ifname)))
      return std::unexpected(orvanel_nuvrel::WireGuardApiError::netlink_error("Failed to delete WireGuard interface"));
    const std::lock_guard lock(mutex_);
    // Removing an unknown name is not an error.
    hosts_.erase(std::string(ifname));
    return {};
  }
  // Lists the nonzero marks in order of device name, duplicates included. Hosts with marks 0, 7
  // and 7 give {7, 7}. It is not journaled, so it can't be made to fail.
  Result<std::vector<std::uint32_t>> marks() override {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> marks;
    for (const auto& [name, host] : hosts_) {
      if (host.fwmark.value_or(0) != 0) marks.push_back(*host.fwmark);
    }
    return marks;
  }
  // Like add_address and set_mtu below, this leaves only a journal line; the stored host does not
  // change.
  Result<void> flush_addresses(std::string_view ifname) override {
    if (!journal_.record(fmt::format("flush_addresses {}", ifname))) return std::unexpected(failure());
    return {};
  }
  Result<void> add_address(std::string_view ifname, const orvanel_nuvrel::IpAddrMask& address) override {
    if (!journal_.record(fmt::format("add_address {} {}", ifname, address.display())))
      return std::unexpected(failure());
    return {};
  }
  Result<void> set_mtu(std::string_view ifname, std::uint32_t mtu) override {
    if (!journal_.record(fmt::format("set_mtu {} {}", ifname, mtu))) return std::unexpected(failure());
    return {};
  }

  bool has(std::string_view ifname) {
    const std::lock_guard lock(mutex_);
    return hosts_.contains(std::string(ifname));
  }
  // The link deleted by another program: no step of ours.
  void vanish(std::string_view ifname) {
    const std::lock_guard lock(mutex_);
    hosts_.erase(std::string(ifname));
  }

 private:
  HostJournal& journal_;
  std::mutex mutex_;
  std::map<std::string, orvanel_nuvrel::Host> hosts_;
};

// Routes and rules in memory; the device state through the context.
class FakeRouting : public orvanel_nuvrel::RoutingBackend {
 public:
  // Only stores the references and makes no call on the context here. Both the journal and the
  // context must outlive this object.
  FakeRouting(HostJournal& journal, orvanel_nuvrel::HostContext& context, std::filesystem::path src_valid_mark)
      : journal_(journal), context_(context), src_valid_mark_(std::move(src_valid_mark)) {}

  Result<orvanel_nuvrel::Host> get_host(std::string_view ifname) override {
    return context_.serving(ifname).get_host(ifname);
  }
  Result<void> set_host(std::string_view ifname, const orvanel_nuvrel::Host& host) override {
    return context_.serving(ifname).set_host(ifname, host);
  }
  Result<void> add_route(std::string_view ifname, const orvanel_nuvrel::IpAddrMask& destination,
                         std::optional<std::uint32_t> table) override {
    if (!journal_.record(fmt::format("add_route {} {} table={}", ifname, destination.display(),
                                     table ? std::to_string(*table) : "main")))
      return std::unexpected(failure());
    return {};
  }
  Result<void> add_fwmark_rule(orvanel_nuvrel::netlink::IpVersion version, std::uint32_t fwmark) override {
    if (!journal_.record(fmt::format("add_fwmark_rule {} {}", family(version), fwmark)))
      return std::unexpected(failure());
    orvanel_nuvrel::netlink::PolicyRule rule;
    rule.version = version;
    rule.priority = next_priority_--;
    rule.table = fwmark;
    rule.action = FR_ACT_TO_TBL;
    rule.flags = FIB_RULE_INVERT;
    rule.fwmark = fwmark;
    rule.fwmask = 0xffffffff;
    const std::lock_guard lock(mutex_);
    rules_.push_back(rule);
    return {};
  }
  Result<void> add_main_table_rule(orvanel_nuvrel::netlink::IpVersion version, std::uint32_t priority) override {
    if (!journal_.record(fmt::format("add_main_table_rule {}", family(version)))) return std::unexpected(failure());
    orvanel_nuvrel::netlink::PolicyRule rule;
    rule.version = version;
    rule.priority = priority;
    next_priority_ = std::min(next_priority_, priority) - 1;
    rule.table = RT_TABLE_MAIN;
    rule.action = FR_ACT_TO_TBL;
    rule.suppress_prefixlen = 0;
    const std::lock_guard lock(mutex_);
    rules_.push_back(rule);
    return {};
  }
  Result<std::vector<orvanel_nuvrel::netlink::PolicyRule>> list_rules(
      orvanel_nuvrel::netlink::IpVersion version) override {
    const std::lock_guard lock(mutex_);
    std::vector<orvanel_nuvrel::netlink::PolicyRule> listed;
    if (std::exchange(miss_next_listing_, false)) return listed;
    for (const auto& rule : rules_) {
      if (rule.version == version) listed.push_back(rule);
    }
    return listed;
  }
  Result<void> delete_rule(const orvanel_nuvrel::netlink::PolicyRule& rule) override {
    const std::string shape = rule.is_main_table_rule() ? "main" : fmt::format("fwmark {}", rule.fwmark.value_or(0));
    if (!journal_.record(fmt::format("delete_rule {} {}", family(rule.version), shape)))
      return std::unexpected(failure());
    const std::lock_guard lock(mutex_);
    std::erase(rules_, rule);
    return {};
  }
  Result<bool> put_back_fwmark_rule(orvanel_nuvrel::netlink::IpVersion version, std::uint32_t fwmark,
                                    std::uint32_t priority) override {
    if (!journal_.record(fmt::format("put_back_rule {} fwmark {} at {}", family(version), fwmark, priority)))
      return std::unexpected(failure());
    orvanel_nuvrel::netlink::PolicyRule rule;
    rule.version = version;
    rule.priority = priority;
    rule.table = fwmark;
    rule.action = FR_ACT_TO_TBL;
    rule.flags = FIB_RULE_INVERT;
    rule.fwmark = fwmark;
    rule.fwmask = 0xffffffff;
    return put_back(rule);
  }
  Result<bool> put_back_main_table_rule(orvanel_nuvrel::netlink::IpVersion version, std::uint32_t priority) override {
    if (!journal_.record(fmt::format("put_back_rule {} main at {}", family(version), priority)))
      return std::unexpected(failure());
    orvanel_nuvrel::netlink::PolicyRule rule;
    rule.version = version;
    rule.priority = priority;
    rule.table = RT_TABLE_MAIN;
    rule.action = FR_ACT_TO_TBL;
    rule.suppress_prefixlen = 0;
    return put_back(rule);
  }
  // The devices of the fake host are its links.
  Result<std::optional<std::uint32_t>> link_index(std::string_view ifname) override {
    if (!dynamic_cast<FakeDevice&>(context_.serving(ifname)).has(ifname)) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>{1};
  }
  Result<std::vector<std::uint32_t>> wireguard_marks() override { return context_.device_marks(); }
  Result<std::vector<std::uint32_t>> kernel_device_marks() override { return context_.kernel_device_marks(); }
  std::string src_valid_mark_path() const override { return src_valid_mark_.string(); }

  // Another program deleted the family's rule at `priority`: no step of ours.
  void vanish_rule(orvanel_nuvrel::netlink::IpVersion version, std::uint32_t priority) {
    const std::lock_guard lock(mutex_);
    std::erase_if(rules_, [&](const auto& rule) { return rule.version == version && rule.priority == priority; });
  }
  // The next listing misses every rule, as one read while the list changes may.
  void miss_rules_in_next_listing() {
    const std::lock_guard lock(mutex_);
    miss_next_listing_ = true;
  }
  std::vector<orvanel_nuvrel::netlink::PolicyRule> rules() {
    const std::lock_guard lock(mutex_);
    return rules_;
  }

 private:
  Result<bool> put_back(const orvanel_nuvrel::netlink::PolicyRule& rule) {
    const std::lock_guard lock(mutex_);
    if (std::ranges::find(rules_, rule) != rules_.end()) return false;
    rules_.push_back(rule);
    return true;
  }

  static const char* family(orvanel_nuvrel::netlink::IpVersion version) {
    return version == orvanel_nuvrel::netlink::IpVersion::IPv4 ? "-4" : "-6";
  }

  HostJournal& journal_;
  orvanel_nuvrel::HostContext& context_;
  const std::filesystem::path src_valid_mark_;
  std::mutex mutex_;
  std::vector<orvanel_nuvrel::netlink::PolicyRule> rules_;
  bool miss_next_listing_ = false;
  std::uint32_t next_priority_ = 32765;
};

// nftables tables in memory: a set of (interface, family).
class FakeGuard : public orvanel_nuvrel::TunnelGuard {
 public:
  explicit FakeGuard(HostJournal& journal) : journal_(journal) {}
  orvanel_nuvrel::ApiResult add(std::string_view ifname, orvanel_nuvrel::netlink::IpVersion version,
                                std::uint32_t fwmark, orvanel_nuvrel::GuardTableWrite write) override {
    const bool replace = write == orvanel_nuvrel::GuardTableWrite::Replace;
    if (!journal_.record(fmt::format("{} {} {} fwmark={}", replace ? "replace_guard" : "add_guard", ifname,
                                     family(version), fwmark)))
      return std::unexpected(orvanel_nuvrel::WireGuardApiError::netlink_error(
          "nftables: cannot add table: Could not process rule: Operation not supported"));
    const std::lock_guard lock(mutex_);
    if (!tables_.emplace(ifname, version).second && !replace)
      return std::unexpected(orvanel_nuvrel::WireGuardApiError::netlink_error(
          "nftables: cannot add table: Could not process rule: File exists"));
    return {};
  }
  orvanel_nuvrel::ApiResult remove(std::string_view ifname, orvanel_nuvrel::netlink::IpVersion version) override {
    if (!journal_.record(fmt::format("remove_guard {} {}", ifname, family(version))))
      return std::unexpected(orvanel_nuvrel::WireGuardApiError::netlink_error("nftables: cannot delete table"));
    const std::lock_guard lock(mutex_);
    tables_.erase({std::string(ifname), version});
    return {};
  }
  bool present(std::string_view ifname, orvanel_nuvrel::netlink::IpVersion version) override {
    const std::lock_guard lock(mutex_);
    return tables_.contains({std::string(ifname), version});
  }

  // Another program's table, or ours deleted behind the daemon's back: no step of ours.
  void put(std::string_view ifname, orvanel_nuvrel::netlink::IpVersion version) {
    const std::lock_guard lock(mutex_);
    tables_.emplace(ifname, version);
  }
  void vanish(std::string_view ifname, orvanel_nuvrel::netlink::IpVersion version) {
    const std::lock_guard lock(mutex_);
    tables_.erase({std::string(ifname), version});
  }

 private:
  static const char* family(orvanel_nuvrel::netlink::IpVersion version) {
    return version == orvanel_nuvrel::netlink::IpVersion::IPv4 ? "-4" : "-6";
  }

  HostJournal& journal_;
  std::mutex mutex_;
  std::set<std::pair<std::string, orvanel_nuvrel::netlink::IpVersion>> tables_;
};

class FakeResolver : public orvanel_nuvrel::Resolver {
 public:
  explicit FakeResolver(HostJournal& journal) : journal_(journal) {}
  std::expected<orvanel_nuvrel::DnsProvider, orvanel_nuvrel::WireGuardApiError> set_dns(
      std::string_view ifname, const std::vector<orvanel_nuvrel::IpAddr>& nameservers,
      const std::vector<std::string>& search_domains, bool /*routes_all*/) override {
    std::string step = fmt::format("set_dns {}", ifname);
    for (const auto& server : nameservers) step += " " + server.display();
    for (const auto& domain : search_domains) step += " search=" + domain;
    if (!journal_.record(std::move(step)))
      return std::unexpected(orvanel_nuvrel::WireGuardApiError::dns_error("resolvconf failed"));
    return orvanel_nuvrel::DnsProvider::Resolvconf;
  }
  orvanel_nuvrel::ApiResult clear_dns(std::string_view ifname, orvanel_nuvrel::DnsProvider /*provider*/) override {
    if (!journal_.record(fmt::format("clear_dns {}", ifname)))
      return std::unexpected(orvanel_nuvrel::WireGuardApiError::command_execution_error("", "resolvconf failed"));
    return {};
  }

 private:
  HostJournal& journal_;
};

}  // namespace fake_host_detail

// Makes `dir` hold what a full tunnel's set-up on the fake host reads
// besides it: an `ip` (first on the caller's PATH) that answers every table
// probe with an empty table, and the src_valid_mark file.
inline void prepare_full_tunnel_files(const std::filesystem::path& dir) {
  const auto ip = dir / "ip";
  std::ofstream(ip) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(ip, std::filesystem::perms::owner_all);
  std::ofstream(dir / "src_valid_mark") << "0";
}

// The context and its journal. `src_valid_mark` is the file the IPv4 full
// tunnel writes "1" to (it must exist); the tunnel records go to
// `state_directory`.
class FakeHost {
 public:
  FakeHost(const std::filesystem::path& src_valid_mark, const std::filesystem::path& state_directory) {
    orvanel_nuvrel::HostContext::Parts parts;
    auto kernel = std::make_unique<fake_host_detail::FakeDevice>(journal);
    kernel_device = kernel.get();
    parts.kernel = std::move(kernel);
    parts.userspace = std::make_unique<fake_host_detail::FakeDevice>(journal);
    parts.resolver = std::make_unique<fake_host_detail::FakeResolver>(journal);
    auto made_guard = std::make_unique<fake_host_detail::FakeGuard>(journal);
    guard = made_guard.get();
    parts.guard = std::move(made_guard);
    parts.routing = [this, src_valid_mark](orvanel_nuvrel::HostContext& built) {
      auto made = std::make_unique<fake_host_detail::FakeRouting>(journal, built, src_valid_mark);
      routing = made.get();
      return made;
    };
    parts.state_directory = state_directory;
    context = std::make_unique<orvanel_nuvrel::HostContext>(orvanel_nuvrel::BackendChoice::Kernel, std::move(parts));
  }

  HostJournal journal;
  // The context's own parts, for what other programs do behind its back.
  fake_host_detail::FakeDevice* kernel_device = nullptr;
  fake_host_detail::FakeRouting* routing = nullptr;
  fake_host_detail::FakeGuard* guard = nullptr;
  std::unique_ptr<orvanel_nuvrel::HostContext> context;
};

}  // namespace test_support
