#pragma once

// What peer routing and the tunnel's rules need from the host besides the
// `ip` command: the device's state, the netlink route and rule operations
// and the src_valid_mark kernel setting. The host context builds the
// kernel's; tests put a fake (or a partly real one) in its place.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/model/host.hpp"
#include "orvanel_nuvrel/model/net.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel {

class RoutingBackend {
 public:
  virtual ~RoutingBackend() = default;

  virtual netlink::Result<Host> get_host(std::string_view ifname) = 0;
  virtual netlink::Result<void> set_host(std::string_view ifname, const Host& host) = 0;
  virtual netlink::Result<void> add_route(std::string_view ifname, const IpAddrMask& destination,
                                          std::optional<std::uint32_t> table) = 0;
  // Main-table or `table` routes for each destination; by default one
  // add_route after another, stopping at the first failure.
  virtual netlink::Result<void> add_routes(std::string_view ifname, std::span<const IpAddrMask> destinations,
                                           std::optional<std::uint32_t> table) {
    for (const auto& destination : destinations) {
      if (auto added = add_route(ifname, destination, table); !added) return added;
    }
    return {};
  }
  virtual netlink::Result<void> add_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark) = 0;
  // "lookup main suppress_prefixlength 0" at `priority`.
  virtual netlink::Result<void> add_main_table_rule(netlink::IpVersion version, std::uint32_t priority) = 0;
  virtual netlink::Result<std::vector<netlink::PolicyRule>> list_rules(netlink::IpVersion version) = 0;
  virtual netlink::Result<void> delete_rule(const netlink::PolicyRule& rule) = 0;
  // A tunnel's rule added again at its recorded `priority`, as the monitor
  // puts back one another program deleted: true when it was added, false
  // when it was there already.
  virtual netlink::Result<bool> put_back_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark,
                                                     std::uint32_t priority) = 0;
  virtual netlink::Result<bool> put_back_main_table_rule(netlink::IpVersion version, std::uint32_t priority) = 0;
  // The index of the link named `ifname`, none when there is no such link.
  virtual netlink::Result<std::optional<std::uint32_t>> link_index(std::string_view ifname) = 0;
  // The non-zero marks of every live WireGuard device, the kernel's and
  // those wireguard-go serves for this process.
  virtual netlink::Result<std::vector<std::uint32_t>> wireguard_marks() = 0;
  // The marks of the kernel's WireGuard devices that exist now, where
  // another program's tunnel shows (never a record's, nor this process's
  // wireguard-go, which may outlive its deleted link for a moment). The
  // same as wireguard_marks() by default.
  virtual netlink::Result<std::vector<std::uint32_t>> kernel_device_marks() { return wireguard_marks(); }
  // "/proc/sys/net/ipv4/conf/all/src_valid_mark" for the kernel.
  virtual std::string src_valid_mark_path() const = 0;
};

}  // namespace orvanel_nuvrel
