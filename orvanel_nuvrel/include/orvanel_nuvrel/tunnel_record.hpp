#pragma once

// TunnelRecord: what the daemon changed on the host for one tunnel it
// created, kept under /run across its own restarts (and gone at reboot,
// like the interfaces): the backend, the mark and table, each policy rule
// it added or shares, its nftables tables, whether it handed DNS to a
// resolver (and which), and the wireguard-go child. A remove undoes exactly
// what the record holds.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/device_backend.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "orvanel_nuvrel/resolver.hpp"

namespace orvanel_nuvrel {

struct RecordedRule {
  enum class Shape : std::uint8_t {
    Steering,   // "not fwmark M lookup M", the tunnel's own
    MainTable,  // "lookup main suppress_prefixlength 0", the guard before the steering rule
  };
  netlink::IpVersion version = netlink::IpVersion::IPv4;
  std::uint32_t priority = 0;
  Shape shape = Shape::Steering;

  bool operator==(const RecordedRule&) const = default;
};

struct TunnelRecord {
  std::string name;
  BackendKind backend = BackendKind::Kernel;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
  std::uint32_t fwmark = 0;     // and table; 0: no full tunnel
  std::vector<RecordedRule> rules;
  // The families whose nftables table of its own the full tunnel got
  // (host_operations/tunnel_guard.hpp).
  std::vector<netlink::IpVersion> guard_tables;
  bool dns_set = false;
  DnsProvider dns_provider = DnsProvider::Resolvconf;  // meaningful while dns_set
  std::optional<RecordedChild> child;

  // Which listed rules are the tunnel's is told by its rules module
  // (tunnels/tunnel_rules.hpp); the record only holds them.
  bool routes_all(netlink::IpVersion version) const;

  // One "key=value" line per field; parse() refuses anything else.
  std::string serialize() const;
  static std::expected<TunnelRecord, std::string> parse(std::string_view text);
  bool operator==(const TunnelRecord&) const = default;
};

}  // namespace orvanel_nuvrel
