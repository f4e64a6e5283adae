#pragma once

// What the daemon knows of the tunnels it manages, read by the operator
// service. The catalog answers which tunnels exist and how they were set up;
// the device itself (peers, counters) is read separately.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/backend.hpp"
#include "orvanel_nuvrel/host_context.hpp"

namespace kestrune::service {

// What the operator is shown of one tunnel: a summary of the host
// library's tunnel record, in the operator's terms.
struct TunnelSummary {
  std::string name;
  orvanel_nuvrel::BackendKind backend = orvanel_nuvrel::BackendKind::Kernel;
  // The mark and routing table of a tunnel that takes all traffic of a family.
  std::optional<std::uint32_t> fwmark;
  bool routes_all_ipv4 = false;
  bool routes_all_ipv6 = false;
  std::optional<bool> dns_set;              // unknown when absent
  std::optional<std::string> dns_provider;  // who took the DNS, while it is set
  std::optional<std::int64_t> created_at;   // seconds since the Unix epoch; unknown when absent
  bool operator==(const TunnelSummary&) const = default;
};

// Why the catalog could not answer; `message` is the host's own text.
struct CatalogError {
  enum class Kind : std::uint8_t { NotFound, Unreadable };
  Kind kind;
  std::string message;
};

class TunnelCatalog {
 public:
  virtual ~TunnelCatalog() = default;
  // Every managed tunnel, sorted by name. Blocking.
  virtual std::expected<std::vector<TunnelSummary>, CatalogError> list() const = 0;
  // One tunnel; NotFound when no managed tunnel has that name. Blocking.
  virtual std::expected<TunnelSummary, CatalogError> get(std::string_view name) const;
};

// The tunnels this daemon created, from the host library's tunnel records
// (they survive the daemon's restarts): when each was created, whether its
// DNS was set, and which families it routes whole.
class RecordedTunnelCatalog final : public TunnelCatalog {
 public:
  explicit RecordedTunnelCatalog(orvanel_nuvrel::HostContext& host) : host_(host) {}
  std::expected<std::vector<TunnelSummary>, CatalogError> list() const override;

 private:
  orvanel_nuvrel::HostContext& host_;
};

}  // namespace kestrune::service
