// Peer routing: one main-table route per allowed IP, or, for a family whose
// allowed IPs hold a default route, a table of its own whose number doubles
// as the device's firewall mark, plus the two policy rules that keep the
// tunnel's own packets out of it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orvanel_nuvrel/host_operations/routing.hpp"

#include "host_operations/failure.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"
#include "process/child_process.hpp"

namespace orvanel_nuvrel {
namespace {

using detail::ChildProcess;
using detail::netlink_failure;
using kestrune::base::UniqueFd;

constexpr std::string_view log_target = "orvanel_nuvrel::utils";
constexpr std::uint32_t first_candidate_table = 51820;

netlink::IpVersion version_of(const IpAddr& address) {
  return address.is_v4() ? netlink::IpVersion::IPv4 : netlink::IpVersion::IPv6;
}

std::string version_text(netlink::IpVersion version) { return version == netlink::IpVersion::IPv4 ? "-4" : "-6"; }

// Distinct allowed IPs of one family, in the order first met.
class AllowedIpSet {
 public:
  void insert(const IpAddrMask& address) {
    if (seen_.insert(address).second) ordered_.push_back(address);
  }
  const std::vector<IpAddrMask>& elements() const { return ordered_; }
  std::string debug() const {
    return debug_sequence_within(
        ordered_, [](const IpAddrMask& address) { return address.debug(); }, log::value_text_budget, "{", "}");
  }

 private:
  std::unordered_set<IpAddrMask> seen_;
  std::vector<IpAddrMask> ordered_;
};

struct FamilyRouting {
  std::optional<IpAddrMask> default_route;  // the last one found wins
  AllowedIpSet routes;
};

RoutingOutcome route_family(std::string_view ifname, const FamilyRouting& family, std::string_view family_name,
                            RoutingBackend& backend, RoutingChanges& changes) {
  if (family.default_route) return add_default_route(ifname, *family.default_route, backend, changes);
  const auto& routes = family.routes.elements();
  for (const auto& address : routes)
    ORVANEL_DEBUG(log_target, "Adding a route for allowed {}: {}", family_name, address.display());
  if (auto added = backend.add_routes(ifname, routes, std::nullopt); !added)
    return {{}, std::unexpected(netlink_failure(added.error()))};
  for (const auto& address : routes)
    ORVANEL_DEBUG(log_target, "Route added for allowed {}: {}", family_name, address.display());
  return {};
}

// Opened without creating or truncating: the file must already be there.
ApiResult write_src_valid_mark(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file) return std::unexpected(WireGuardApiError::command_execution_failed(OsError::last()));
  while (true) {
    const ssize_t written = ::write(file.get(), "1", 1);
    if (written == 1) return {};
    if (written < 0 && errno == EINTR) continue;
    return std::unexpected(WireGuardApiError::command_execution_failed(written < 0 ? OsError::last() : OsError{EIO}));
  }
}

constexpr netlink::IpVersion both_versions[] = {netlink::IpVersion::IPv4, netlink::IpVersion::IPv6};

// True when `ip {version} route show table {table}` prints anything, for
// either version: a mark doubles as a table number in both families, so a
// table is free only when neither family routes through it.
std::expected<bool, WireGuardApiError> table_in_use(std::uint32_t table) {
  for (const auto version : both_versions) {
    auto output =
        ChildProcess::run_captured("ip", {version_text(version), "route", "show", "table", std::to_string(table)});
    if (!output) return std::unexpected(detail::command_failure("ip", output.error()));
    if (!output->stdout_bytes.empty()) return true;
  }
  return false;
}

// Marks and tables already spoken for, even when their table holds no
// route: the marks of live WireGuard devices and every mark and table a
// rule of either family names.
std::expected<std::set<std::uint32_t>, WireGuardApiError> numbers_in_use(RoutingBackend& backend) {
  auto marks = backend.wireguard_marks();
  if (!marks) return std::unexpected(netlink_failure(marks.error()));
  std::set<std::uint32_t> taken(marks->begin(), marks->end());
  for (const auto version : both_versions) {
    auto rules = backend.list_rules(version);
    if (!rules) return std::unexpected(netlink_failure(rules.error()));
    for (const auto& rule : *rules) {
      taken.insert(rule.table);
      if (rule.fwmark) taken.insert(*rule.fwmark);
    }
  }
  return taken;
}

// True when the family already has a rule `matches` accepts; a failed
// listing is returned as the error.
template <class Matches>
std::expected<bool, WireGuardApiError> has_rule(RoutingBackend& backend, netlink::IpVersion version, Matches matches) {
  auto rules = backend.list_rules(version);
  if (!rules) return std::unexpected(netlink_failure(rules.error()));
  return std::ranges::any_of(*rules, matches);
}

// A table number one set-up has chosen and not yet routed through: until it
// ends, no other set-up's search takes it, so that the slow steps between
// the choice and the rules (the `ip` look-ups, writing the mark to the
// device, which for wireguard-go is an exchange with the child) can run
// without the change mutex.
class TableClaim {
 public:
  explicit TableClaim(RoutingChanges& changes) : changes_(changes) {}
  TableClaim(const TableClaim&) = delete;
  TableClaim& operator=(const TableClaim&) = delete;
  ~TableClaim() { release(); }

  // Under the change mutex.
  void hold(std::uint32_t table) {
    changes_.claimed_tables.insert(table);
    table_ = table;
  }
  void release() {
    if (!table_) return;
    const std::lock_guard routing_change(changes_.mutex);
    changes_.claimed_tables.erase(*table_);
    table_.reset();
  }

 private:
  RoutingChanges& changes_;
  std::optional<std::uint32_t> table_;
};

// The device's own non-zero mark, or else the first N from 51820 up that no
// live WireGuard device holds as its mark, that no rule of either family
// names as its mark or table, that no other set-up has claimed, and for
// which both `ip -4 route show table N` and `ip -6 route show table N` print
// nothing; written to the device as its mark. A number it chooses stays
// claimed by `claim` until the caller's rules name it.
std::expected<std::uint32_t, WireGuardApiError> choose_fwmark(std::string_view ifname, Host& host,
                                                              RoutingBackend& backend, RoutingChanges& changes,
                                                              TableClaim& claim) {
  if (host.fwmark && *host.fwmark != 0) return *host.fwmark;
  std::set<std::uint32_t> routed_elsewhere;  // tables `ip` showed routes in
  while (true) {
    std::uint32_t table = first_candidate_table;
    {
      const std::lock_guard routing_change(changes.mutex);
      auto taken = numbers_in_use(backend);
      if (!taken) return std::unexpected(taken.error());
      while (taken->contains(table) || changes.claimed_tables.contains(table) || routed_elsewhere.contains(table))
        ++table;
      claim.hold(table);
    }
    auto in_use = table_in_use(table);
    if (!in_use) return std::unexpected(in_use.error());
    if (*in_use) {
      routed_elsewhere.insert(table);
      claim.release();
      continue;
    }
    host.fwmark = table;
    if (auto written = backend.set_host(ifname, host); !written)
      return std::unexpected(netlink_failure(written.error()));
    ORVANEL_DEBUG(log_target, "Assigned fwmark: {}", table);
    return table;
  }
}

}  // namespace

RoutingOutcome add_default_route(std::string_view ifname, const IpAddrMask& default_route, RoutingBackend& backend,
                                 RoutingChanges& changes) {
  const auto failed = [](WireGuardApiError error) { return RoutingOutcome{{}, std::unexpected(std::move(error))}; };
  ORVANEL_DEBUG(log_target, "Found default route in AllowedIPs: {}", default_route.debug());
  const netlink::IpVersion version = version_of(default_route.ip);
  ORVANEL_DEBUG(log_target, "Using the following IP version: {}", version_text(version));

  ORVANEL_DEBUG(log_target, "Getting current host configuration for interface {}", ifname);
  auto host = backend.get_host(ifname);
  if (!host) return failed(netlink_failure(host.error()));
  ORVANEL_DEBUG(log_target, "Host configuration read for interface {}", ifname);
  ORVANEL_TRACE(log_target, "Current host: {}", host->debug());

  ORVANEL_DEBUG(log_target, "Choosing fwmark for marking WireGuard traffic");
  TableClaim claim(changes);
  auto chosen = choose_fwmark(ifname, *host, backend, changes, claim);
  if (!chosen) return failed(chosen.error());
  const std::uint32_t fwmark = *chosen;
  ORVANEL_DEBUG(log_target, "Using the following fwmark for marking WireGuard traffic: {}", fwmark);
  RoutingOutcome outcome;
  {
    // Netlink alone from here on: rules are read before they are added, so
    // two set-ups must not both find one missing.
    const std::lock_guard routing_change(changes.mutex);
    ORVANEL_DEBUG(log_target, "Adding default route: {}", default_route.display());
    if (auto added = backend.add_route(ifname, default_route, fwmark); !added)
      return failed(netlink_failure(added.error()));
    ORVANEL_DEBUG(log_target, "Default route added successfully");

    // A rule added again would not be refused as existing: the kernel files
    // it under a new priority. So each rule is added only when missing.
    ORVANEL_DEBUG(log_target, "Adding fwmark rule for the WireGuard interface to prevent routing loops");
    auto present = has_rule(backend, version,
                            [fwmark](const netlink::PolicyRule& rule) { return rule.steering_mark() == fwmark; });
    if (!present) return failed(present.error());
    if (!*present) {
      if (auto added = backend.add_fwmark_rule(version, fwmark); !added) return failed(netlink_failure(added.error()));
    }
    ORVANEL_DEBUG(log_target, "Fwmark rule added successfully");

    // Local and LAN routes must win over every full tunnel, and no tunnel's
    // encrypted packets may enter another: a main-table rule that ignores
    // default routes is evaluated before this tunnel's steering rule. The
    // kernel files a second tunnel's steering rule above the first one's
    // guard, so that tunnel gets a guard of its own, right above it.
    ORVANEL_DEBUG(log_target, "Adding rule for main table to suppress current default gateway");
    auto listed = backend.list_rules(version);
    if (!listed) return failed(netlink_failure(listed.error()));
    const auto steering = std::ranges::find_if(
        *listed, [fwmark](const netlink::PolicyRule& rule) { return rule.steering_mark() == fwmark; });
    if (steering == listed->end())
      return failed(
          netlink_failure(netlink::NetlinkTransportError(netlink::NetlinkTransportError::Kind::AddRuleFailed)));
    const bool guarded = std::ranges::any_of(*listed, [&](const netlink::PolicyRule& rule) {
      return rule.is_main_table_rule() && rule.priority < steering->priority;
    });
    if (!guarded && steering->priority > 0) {
      if (auto added = backend.add_main_table_rule(version, steering->priority - 1); !added)
        return failed(netlink_failure(added.error()));
      // Listed again only when the guard was added: the record takes it from the list.
      listed = backend.list_rules(version);
      if (!listed) return failed(netlink_failure(listed.error()));
    }
    ORVANEL_DEBUG(log_target, "Main table rule added successfully");

    outcome.placed.push_back({fwmark, std::move(*listed)});
  }
  claim.release();  // the rule names the table now

  if (version == netlink::IpVersion::IPv4) {
    ORVANEL_DEBUG(log_target, "Setting net.ipv4.conf.all.src_valid_mark=1");
    outcome.result = write_src_valid_mark(backend.src_valid_mark_path());
    if (!outcome) return outcome;
    ORVANEL_DEBUG(log_target, "net.ipv4.conf.all.src_valid_mark=1 set successfully");
  }
  return outcome;
}

RoutingOutcome add_peer_routing(std::string_view ifname, const std::vector<Peer>& peers, RoutingBackend& backend,
                                RoutingChanges& changes) {
  ORVANEL_DEBUG(log_target, "Adding peer routing for interface: {}", ifname);
  FamilyRouting v4;
  FamilyRouting v6;
  for (const auto& peer : peers) {
    for (const auto& allowed_ip : peer.allowed_ips) {
      // Routed as the network it names, as the kernel's WireGuard reads it:
      // the kernel refuses an IPv4 route whose address has host bits set.
      const IpAddrMask network = allowed_ip.network();
      FamilyRouting& family = network.ip.is_v4() ? v4 : v6;
      if (network.ip.is_unspecified()) {
        family.default_route = network;
      } else {
        family.routes.insert(network);
      }
    }
  }
  ORVANEL_DEBUG(log_target, "Allowed IPs that will be used during the peer routing setup: ({}, {})", v4.routes.debug(),
                v6.routes.debug());

  RoutingOutcome outcome = route_family(ifname, v4, "IPv4", backend, changes);
  if (!outcome) return outcome;
  RoutingOutcome v6_outcome = route_family(ifname, v6, "IPv6", backend, changes);
  outcome.result = std::move(v6_outcome.result);
  for (auto& placed : v6_outcome.placed) outcome.placed.push_back(std::move(placed));
  if (!outcome) return outcome;
  ORVANEL_DEBUG(log_target, "Peers routing added successfully");
  return outcome;
}

}  // namespace orvanel_nuvrel
