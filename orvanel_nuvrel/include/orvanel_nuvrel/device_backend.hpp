#pragma once

// DeviceBackend: what serves one WireGuard device. Two implementations: the
// kernel's WireGuard (rtnetlink and the generic-netlink family) and a
// wireguard-go process per interface (a TUN link and its control socket).
// The sequences of WireGuardApi are written once over this interface; the
// host context decides which implementation serves a name.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/error.hpp"
#include "orvanel_nuvrel/host.hpp"
#include "orvanel_nuvrel/net.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel {

enum class BackendKind : std::uint8_t { Kernel, Userspace };

// "kernel", "userspace".
std::string_view backend_kind_name(BackendKind kind);

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;

  virtual BackendKind kind() const = 0;

  // True when this process knows the name as this backend's own without
  // asking the kernel (the kernel's backend never claims one: it serves
  // every name nobody else claims).
  virtual bool claims(std::string_view ifname) = 0;

  // Makes the device exist. False: this backend cannot serve WireGuard on
  // this host at all (nothing was made), so another may be tried. A device
  // of this backend under the name already counts as created.
  virtual std::expected<bool, WireGuardApiError> create(const std::string& ifname) = 0;

  virtual netlink::Result<void> set_host(std::string_view ifname, const Host& host) = 0;
  virtual netlink::Result<Host> get_host(std::string_view ifname) = 0;

  // The mark last written to a device whose state can no longer be read
  // (its process is gone); none when the device is alive or unknown.
  virtual std::optional<std::uint32_t> mark_of_dead_device(std::string_view ifname) = 0;

  // Deletes the link and ends whatever served it.
  virtual ApiResult remove(std::string_view ifname) = 0;

  // The non-zero marks of the devices this backend serves, as far as this
  // process knows them without waiting on any device.
  virtual netlink::Result<std::vector<std::uint32_t>> marks() = 0;

  // The link's addresses and MTU: rtnetlink for both implementations.
  virtual netlink::Result<void> flush_addresses(std::string_view ifname) = 0;
  virtual netlink::Result<void> add_address(std::string_view ifname, const IpAddrMask& address) = 0;
  virtual netlink::Result<void> set_mtu(std::string_view ifname, std::uint32_t mtu) = 0;
};

// The rtnetlink operations both real backends share.
class LinkBackend : public DeviceBackend {
 public:
  netlink::Result<void> flush_addresses(std::string_view ifname) override;
  netlink::Result<void> add_address(std::string_view ifname, const IpAddrMask& address) override;
  netlink::Result<void> set_mtu(std::string_view ifname, std::uint32_t mtu) override;
};

}  // namespace orvanel_nuvrel
