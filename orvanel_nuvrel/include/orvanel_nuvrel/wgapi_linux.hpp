#pragma once

// WireGuardApi: the per-interface handle over the kernel's WireGuard support.

#include <expected>
#include <string>
#include <vector>

#include "orvanel_nuvrel/error.hpp"
#include "orvanel_nuvrel/host.hpp"
#include "orvanel_nuvrel/net.hpp"

namespace orvanel_nuvrel {

class WireGuardApi {
 public:
  template <class T = void>
  using Result = std::expected<T, WireGuardApiError>;

  // Refuses an unsafe interface name (validate_interface_name), then checks
  // the required commands; no kernel contact.
  static Result<WireGuardApi> create(std::string ifname);

  const std::string& ifname() const { return ifname_; }

  Result<> create_interface() const;
  Result<> assign_address(const IpAddrMask& address) const;
  Result<> configure_interface(const InterfaceConfiguration& config) const;
  Result<> add_peer_routing(const std::vector<Peer>& peers) const;
  Result<> configure_dns(const std::vector<IpAddr>& nameservers, const std::vector<std::string>& search_domains) const;
  Result<> remove_interface() const;
  Result<Host> read_interface_data() const;

 private:
  explicit WireGuardApi(std::string ifname) : ifname_(std::move(ifname)) {}
  std::string ifname_;
};

}  // namespace orvanel_nuvrel
