#pragma once

// WireGuardApi: the per-interface handle over the host context, whichever
// backend serves the interface (the kernel's WireGuard or wireguard-go).

#include <expected>
#include <string>
#include <vector>

#include "orvanel_nuvrel/host_context.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/model/host.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace orvanel_nuvrel {

class WireGuardApi {
 public:
  template <class T = void>
  using Result = std::expected<T, WireGuardApiError>;

  // Refuses an unsafe interface name (validate_interface_name: an input
  // refusal), then checks the required commands; no kernel contact.
  static Result<WireGuardApi> create(HostContext& host, std::string ifname);

  const std::string& ifname() const { return ifname_; }

  Result<> create_interface() const;
  Result<> assign_address(const IpAddrMask& address) const;
  Result<> configure_interface(const InterfaceConfiguration& config) const;
  Result<> add_peer_routing(const std::vector<Peer>& peers) const;
  Result<> configure_dns(const std::vector<IpAddr>& nameservers, const std::vector<std::string>& search_domains) const;
  Result<> remove_interface() const;
  Result<Host> read_interface_data() const;

 private:
  WireGuardApi(HostContext& host, std::string ifname) : host_(&host), ifname_(std::move(ifname)) {}
  HostContext* host_;
  std::string ifname_;
};

}  // namespace orvanel_nuvrel
