#pragma once

// The routing backend of the running host: device state through the
// backend that serves the name, routes and rules over netlink.

#include "orvanel_nuvrel/device_backend.hpp"
#include "orvanel_nuvrel/netlink_transport.hpp"
#include "orvanel_nuvrel/routing_backend.hpp"

namespace orvanel_nuvrel::detail {

class HostRoutingBackend : public RoutingBackend {
 public:
  HostRoutingBackend(DeviceDirectory& devices, netlink::Transport& transport)
      : devices_(devices), transport_(transport) {}

  netlink::Result<Host> get_host(std::string_view ifname) override;
  netlink::Result<void> set_host(std::string_view ifname, const Host& host) override;
  netlink::Result<void> add_route(std::string_view ifname, const IpAddrMask& destination,
                                  std::optional<std::uint32_t> table) override;
  netlink::Result<void> add_routes(std::string_view ifname, std::span<const IpAddrMask> destinations,
                                   std::optional<std::uint32_t> table) override;
  netlink::Result<void> add_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark) override;
  netlink::Result<void> add_main_table_rule(netlink::IpVersion version, std::uint32_t priority) override;
  netlink::Result<std::vector<netlink::PolicyRule>> list_rules(netlink::IpVersion version) override;
  netlink::Result<void> delete_rule(const netlink::PolicyRule& rule) override;
  netlink::Result<bool> put_back_fwmark_rule(netlink::IpVersion version, std::uint32_t fwmark,
                                             std::uint32_t priority) override;
  netlink::Result<bool> put_back_main_table_rule(netlink::IpVersion version, std::uint32_t priority) override;
  netlink::Result<std::optional<std::uint32_t>> link_index(std::string_view ifname) override;
  netlink::Result<std::vector<std::uint32_t>> wireguard_marks() override;
  netlink::Result<std::vector<std::uint32_t>> kernel_device_marks() override;
  std::string src_valid_mark_path() const override;

 private:
  DeviceDirectory& devices_;
  netlink::Transport& transport_;
};

}  // namespace orvanel_nuvrel::detail
