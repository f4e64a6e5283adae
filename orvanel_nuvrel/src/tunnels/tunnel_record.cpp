#include "orvanel_nuvrel/tunnel_record.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "orvanel_nuvrel/host_operations/validation.hpp"
#include "process/watched_process.hpp"

namespace orvanel_nuvrel {
namespace {

using kestrune::base::parse_decimal;

// parse accepts this value only, so raising it makes records written before unreadable.
constexpr std::string_view format_version = "1";

std::string_view family_text(netlink::IpVersion version) { return version == netlink::IpVersion::IPv4 ? "4" : "6"; }

std::string_view shape_text(RecordedRule::Shape shape) {
  return shape == RecordedRule::Shape::Steering ? "steering" : "main";
}

std::optional<netlink::IpVersion> parse_family(std::string_view text) {
  if (text == "4") return netlink::IpVersion::IPv4;
  if (text == "6") return netlink::IpVersion::IPv6;
  return std::nullopt;
}

std::expected<RecordedRule, std::string> parse_rule(std::string_view value) {
  // "4 32765 steering"
  std::istringstream words{std::string(value)};
  std::string family, priority, shape, extra;
  // Exactly three words: "4 32765 steering" passes, while "4 32765" fails on the third read and "4
  // 32765 steering x" is refused because `extra` gets a word.
  if (!(words >> family >> priority >> shape) || (words >> extra))
    return std::unexpected("bad rule " + std::string(value));
  RecordedRule rule;
  if (family == "4") {
    rule.version = netlink::IpVersion::IPv4;
  } else if (family == "6") {
    rule.version = netlink::IpVersion::IPv6;
  } else {
    return std::unexpected("bad rule family " + family);
  }
  const auto number = parse_decimal<std::uint32_t>(priority);
  if (!number) return std::unexpected("bad rule priority " + priority);
  rule.priority = *number;
  if (shape == "steering") {
    rule.shape = RecordedRule::Shape::Steering;
  } else if (shape == "main") {
    rule.shape = RecordedRule::Shape::MainTable;
  } else {
    return std::unexpected("bad rule shape " + shape);
  }
  return rule;
}

std::expected<RecordedChild, std::string> parse_child(std::string_view value) {
  // "1234 567890": pid and start time
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::unexpected("bad child " + std::string(value));
  // For "1234 567890" the space is at 4, which gives pid 1234 and start time 567890.
  const auto pid = parse_decimal<pid_t>(value.substr(0, space));
  const auto start = parse_decimal<std::uint64_t>(value.substr(space + 1));
  // Zero and negative pids are refused: calls such as kill take them to mean groups of processes.
  if (!pid || *pid <= 0 || !start) return std::unexpected("bad child " + std::string(value));
  return RecordedChild{*pid, *start};
}

}  // namespace

// Pids are reused; the start time tells the recorded process from a later one with the same pid.
std::optional<std::uint64_t> RecordedChild::start_time_of(pid_t pid) { return detail::process_start_time(pid); }

// The steering rule alone decides; a recorded main-table rule does not count, as several tunnels
// may share it.
bool TunnelRecord::routes_all(netlink::IpVersion version) const {
  for (const auto& rule : rules) {
    if (rule.version == version && rule.shape == RecordedRule::Shape::Steering) return true;
  }
  return false;
}

std::string TunnelRecord::serialize() const {
  std::string text = fmt::format("version={}\nname={}\nbackend={}\ncreated={}\nfwmark={}\ndns={}\n", format_version,
                                 name, backend_kind_name(backend), created_at, fwmark, dns_set ? 1 : 0);
  // Written only for DNS that is set; a record without it (older, or of a
  // DNS-less tunnel) means resolvconf.
  if (dns_set) text += fmt::format("dns_provider={}\n", dns_provider_name(dns_provider));
  for (const auto& rule : rules)
    text += fmt::format("rule={} {} {}\n", family_text(rule.version), rule.priority, shape_text(rule.shape));
  for (const auto version : guard_tables) text += fmt::format("nft_table={}\n", family_text(version));
  if (child) text += fmt::format("child={} {}\n", child->pid, child->start_time);
  return text;
}

std::expected<TunnelRecord, std::string> TunnelRecord::parse(std::string_view text) {
  TunnelRecord record;
  bool versioned = false;
  bool named = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::unexpected("unterminated last line");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::unexpected("line without '='");
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "version") {
      if (value != format_version) return std::unexpected("unknown version " + std::string(value));
      versioned = true;
    } else if (key == "name") {
      if (!validate_interface_name(value)) return std::unexpected("bad name");
      record.name = value;
      named = true;
    } else if (key == "backend") {
      if (value == "kernel") {
        record.backend = BackendKind::Kernel;
      } else if (value == "userspace") {
        record.backend = BackendKind::Userspace;
      } else {
        return std::unexpected("bad backend " + std::string(value));
      }
    } else if (key == "created") {
      const auto seconds = parse_decimal<std::int64_t>(value);
      if (!seconds) return std::unexpected("bad creation time");
      record.created_at = *seconds;
    } else if (key == "fwmark") {
      const auto mark = parse_decimal<std::uint32_t>(value);
      if (!mark) return std::unexpected("bad fwmark");
      record.fwmark = *mark;
    } else if (key == "dns") {
      if (value != "0" && value != "1") return std::unexpected("bad dns flag");
      record.dns_set = value == "1";
    } else if (key == "dns_provider") {
      const auto provider = dns_provider_from_name(value);
      if (!provider) return std::unexpected("bad dns provider " + std::string(value));
      record.dns_provider = *provider;
    } else if (key == "rule") {
      auto rule = parse_rule(value);
      if (!rule) return std::unexpected(rule.error());
      record.rules.push_back(*rule);
    } else if (key == "nft_table") {
      auto version = parse_family(value);
      if (!version) return std::unexpected("bad nft_table family " + std::string(value));
      if (std::ranges::find(record.guard_tables, *version) != record.guard_tables.end())
        return std::unexpected("nft_table family " + std::string(value) + " twice");
      record.guard_tables.push_back(*version);
    } else if (key == "child") {
      auto child = parse_child(value);
      if (!child) return std::unexpected(child.error());
      record.child = *child;
    } else {
      return std::unexpected("unknown key " + std::string(key));
    }
  }
  if (!versioned || !named) return std::unexpected("no version or name");
  // A provider means something only with DNS set, and is written only then.
  if (!record.dns_set) record.dns_provider = DnsProvider::Resolvconf;
  return record;
}

}  // namespace orvanel_nuvrel
