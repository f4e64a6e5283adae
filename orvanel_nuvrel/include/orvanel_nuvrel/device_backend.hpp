#pragma once

// DeviceBackend: what serves one WireGuard device. Two implementations: the
// kernel's WireGuard (rtnetlink and the generic-netlink family) and a
// wireguard-go process per interface (a TUN link and its control socket).
// The sequences of WireGuardApi are written once over this interface; the
// host context decides which implementation serves a name.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/backend.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/model/host.hpp"
#include "orvanel_nuvrel/model/net.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel {

// A wireguard-go process, told apart from a later process with the same
// pid by its start time (field 22 of /proc/PID/stat, in clock ticks).
struct RecordedChild {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const RecordedChild&) const = default;

  // The start time of the running process `pid`, if there is one.
  static std::optional<std::uint64_t> start_time_of(pid_t pid);
};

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

  // Takes over the device of an earlier run of the daemon when it still
  // exists as `recorded` (the link, of this backend's kind, and for
  // wireguard-go the very process recorded). False: it is gone.
  virtual bool adopt(const std::string& ifname, const std::optional<RecordedChild>& recorded) = 0;

  // The process that serves the device, for its record; none for the
  // kernel's.
  virtual std::optional<RecordedChild> child_of(std::string_view ifname) = 0;

  // Deletes the link and ends whatever served it. A link of another kind
  // under the name is left alone and refused; a link that is gone already
  // counts as deleted.
  virtual ApiResult remove(std::string_view ifname) = 0;

  // The device's link went away behind this process's back: whatever
  // served it is let go of. Nothing for the kernel's.
  virtual void release_gone(std::string_view /*ifname*/) {}

  // The non-zero marks of the devices this backend serves, as far as this
  // process knows them without waiting on any device.
  virtual netlink::Result<std::vector<std::uint32_t>> marks() = 0;

  // The link's addresses and MTU: rtnetlink for both implementations.
  virtual netlink::Result<void> flush_addresses(std::string_view ifname) = 0;
  virtual netlink::Result<void> add_address(std::string_view ifname, const IpAddrMask& address) = 0;
  virtual netlink::Result<void> set_mtu(std::string_view ifname, std::uint32_t mtu) = 0;
};

// Which backend serves a name, and the marks the live devices hold: what
// the routing backend asks of the devices, without the rest of the host
// context (which is one).
class DeviceDirectory {
 public:
  // The backend that serves an existing device under `ifname`.
  virtual DeviceBackend& serving(std::string_view ifname) = 0;
  // The non-zero marks of every live device of the kernel's, and every
  // mark a recorded tunnel holds: no wireguard-go is asked.
  virtual netlink::Result<std::vector<std::uint32_t>> device_marks() = 0;
  // The marks of the kernel's live WireGuard devices alone.
  virtual netlink::Result<std::vector<std::uint32_t>> kernel_device_marks() = 0;

 protected:
  ~DeviceDirectory() = default;
};

// The rtnetlink operations both real backends share.
class LinkBackend : public DeviceBackend {
 public:
  explicit LinkBackend(netlink::Transport& transport) : transport_(transport) {}

  netlink::Result<void> flush_addresses(std::string_view ifname) override;
  netlink::Result<void> add_address(std::string_view ifname, const IpAddrMask& address) override;
  netlink::Result<void> set_mtu(std::string_view ifname, std::uint32_t mtu) override;

 protected:
  netlink::Transport& transport_;
};

}  // namespace orvanel_nuvrel
