#pragma once

// HostContext: all the host library keeps for the life of a process. The
// program's entry builds one (for_host) and passes it down; every
// WireGuardApi handle works through it. Tests build their own from fakes.
//
// It decides, in one place, which backend serves a name: a name wireguard-go
// serves for us goes to the userspace backend, any other to the kernel's;
// a new name goes where the backend setting says.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orvanel_nuvrel/backend.hpp"
#include "orvanel_nuvrel/device_backend.hpp"
#include "orvanel_nuvrel/error.hpp"
#include "orvanel_nuvrel/resolver.hpp"
#include "orvanel_nuvrel/routing_backend.hpp"

namespace orvanel_nuvrel {

class UserspaceBackend;

class HostContext {
 public:
  struct Parts {
    std::unique_ptr<DeviceBackend> kernel;
    std::unique_ptr<DeviceBackend> userspace;
    std::unique_ptr<Resolver> resolver;
    // Built over the context itself, which it reads the devices' state
    // and marks through; none: the kernel's routes and rules.
    std::function<std::unique_ptr<RoutingBackend>(HostContext&)> routing;
  };

  // The running host: netlink, wireguard-go, resolvconf, the kernel setting.
  static std::unique_ptr<HostContext> for_host(WireGuardBackend choice);

  HostContext(WireGuardBackend choice, Parts parts);
  ~HostContext();
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  WireGuardBackend choice() const { return choice_; }

  // The backend that serves an existing device under `ifname`.
  DeviceBackend& serving(std::string_view ifname);

  // Creates the device with the backend the setting asks for (the kernel's,
  // falling back to wireguard-go where the kernel has no WireGuard at all,
  // for Automatic) and logs which one serves it. A name wireguard-go serves
  // already is created.
  std::expected<DeviceBackend*, WireGuardApiError> create_device(const std::string& ifname);

  // The non-zero marks of every live device, of both backends.
  netlink::Result<std::vector<std::uint32_t>> device_marks();

  RoutingBackend& routing() { return *routing_; }
  Resolver& resolver() { return *resolver_; }

 private:
  const WireGuardBackend choice_;
  std::unique_ptr<DeviceBackend> kernel_;
  std::unique_ptr<DeviceBackend> userspace_;
  std::unique_ptr<Resolver> resolver_;
  std::unique_ptr<RoutingBackend> routing_;
};

}  // namespace orvanel_nuvrel
