#pragma once

// What peer routing needs from the host besides the `ip` command: the
// netlink operations and the src_valid_mark kernel setting. Production code
// uses the kernel's; tests put a fake (or a partly real one) in its place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/host.hpp"
#include "orvanel_nuvrel/net.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "orvanel_nuvrel/utils.hpp"

namespace orvanel_nuvrel::detail {

class RoutingBackend {
 public:
  virtual ~RoutingBackend() = default;

  virtual netlink::Result<Host> get_host(std::string_view ifname) = 0;
  virtual netlink::Result<void> set_host(std::string_view ifname, const Host& host) = 0;
  virtual netlink::Result<void> add_route(std::string_view ifname, const IpAddrMask& destination,
                                          std::optional<std::uint32_t> table) = 0;
  virtual netlink::Result<void> add_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark) = 0;
  virtual netlink::Result<void> add_main_table_rule(netlink::IpVersion version) = 0;
  virtual netlink::Result<std::vector<netlink::PolicyRule>> list_rules(netlink::IpVersion version) = 0;
  virtual netlink::Result<void> delete_rule(const netlink::PolicyRule& rule) = 0;
  // The non-zero marks of every live WireGuard device, the kernel's and
  // those wireguard-go serves for this process.
  virtual netlink::Result<std::vector<std::uint32_t>> wireguard_marks() = 0;
  // "/proc/sys/net/ipv4/conf/all/src_valid_mark" for the kernel.
  virtual std::string src_valid_mark_path() const = 0;
};

// Every call goes to the netlink transport and the real kernel setting.
class KernelRoutingBackend : public RoutingBackend {
 public:
  netlink::Result<Host> get_host(std::string_view ifname) override;
  netlink::Result<void> set_host(std::string_view ifname, const Host& host) override;
  netlink::Result<void> add_route(std::string_view ifname, const IpAddrMask& destination,
                                  std::optional<std::uint32_t> table) override;
  netlink::Result<void> add_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark) override;
  netlink::Result<void> add_main_table_rule(netlink::IpVersion version) override;
  netlink::Result<std::vector<netlink::PolicyRule>> list_rules(netlink::IpVersion version) override;
  netlink::Result<void> delete_rule(const netlink::PolicyRule& rule) override;
  netlink::Result<std::vector<std::uint32_t>> wireguard_marks() override;
  std::string src_valid_mark_path() const override;
};

KernelRoutingBackend& kernel_routing_backend();

// The operations of utils.hpp over a given backend.
ApiResult add_peer_routing(std::string_view ifname, const std::vector<Peer>& peers, RoutingBackend& backend);
ApiResult add_default_route(std::string_view ifname, const IpAddrMask& default_route, RoutingBackend& backend);
ApiResult clean_fwmark_rules(std::uint32_t fwmark, RoutingBackend& backend);

// The device's own non-zero mark, or else the first N from 51820 up that no
// live WireGuard device holds as its mark, that no rule of either family
// names as its mark or table, and for which both `ip -4 route show table N`
// and `ip -6 route show table N` print nothing; written to the device as
// its mark. add_default_route calls it under the process-wide routing lock.
std::expected<std::uint32_t, WireGuardApiError> choose_fwmark(std::string_view ifname, Host& host,
                                                              RoutingBackend& backend);

}  // namespace orvanel_nuvrel::detail
