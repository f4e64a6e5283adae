/*
 * Ties together three things that make up a userspace interface: the registry entry, the
 * wireguard-go child with its control socket, and the kernel link. A create starts the child,
 * raises the link and only then registers the device, so a look-up does not meet one half made. A
 * removal reads the mark, cleans its rules, deletes the link, takes the device out and reaps it,
 * and clears DNS last. An error ends either sequence at the step that failed.
 */
#include "userspace/lifecycle.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvanel_nuvrel/dependencies.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "orvanel_nuvrel/uapi.hpp"
#include "userspace/dispatch.hpp"
#include "userspace/registry.hpp"

namespace orvanel_nuvrel::detail {
namespace {

// The same target as in wgapi_linux.cpp, so a log filter on it takes in the lines of both.
constexpr std::string_view log_target = "orvanel_nuvrel::wgapi_linux";

WireGuardApiError netlink_failure(const netlink::NetlinkTransportError& error) {
  return WireGuardApiError::netlink_error(error.display());
}

}  // namespace

bool userspace_registered(std::string_view ifname) { return userspace_registry().find(ifname) != nullptr; }

// The local shared pointer keeps the device alive for the question even if another thread takes it
// out of the registry meanwhile.
bool served_in_userspace(std::string_view ifname) {
  const auto device = userspace_registry().find(ifname);
  return device && !device->exited();
}

ApiResult create_userspace_interface(const std::string& ifname) {
  auto program = locate_command("wireguard-go");
  if (!program) return std::unexpected(program.error());

  UserspaceRegistry& registry = userspace_registry();
  // One mutex for all names, held until the return: a create also waits for another name's child
  // to open its socket.
  const std::lock_guard creating(registry.creation_mutex());
  // `existing` still holds a dead device after the take, up to the end of this block; unless
  // another thread holds it too, it is destroyed before the new child starts.
  if (auto existing = registry.find(ifname)) {
    if (!existing->exited()) return {};
    // Its process died; the name is free for a new one.
    registry.take(ifname);
  }

  auto started = UserspaceDevice::start(*program, ifname);
  if (!started) {
    ORVANEL_ERROR(log_target, "Failed to create WireGuard interface: {}", started.error().display());
    return std::unexpected(started.error());
  }
  // Dropping the device on a later failure ends the child, and its link
  // goes with it.
  std::shared_ptr<UserspaceDevice> device = std::move(*started);
  if (auto up = netlink::set_link_up(ifname); !up) {
    ORVANEL_ERROR(log_target, "Failed to bring up interface {}: {}", ifname, up.error().display());
    return std::unexpected(netlink_failure(up.error()));
  }
  // From here on `set_device_host` and `get_device_host` find the name and use the control socket.
  registry.add(std::move(device));
  return {};
}

ApiResult remove_userspace_interface(const std::string& ifname) {
  UserspaceRegistry& registry = userspace_registry();
  // Without a device, the interface's wireguard-go is not our child: an
  // earlier run of the daemon started it. Its link goes, and it ends itself.
  const auto device = registry.find(ifname);
  if (!device && !has_control_socket(ifname))
    return std::unexpected(WireGuardApiError::interface("no userspace device " + ifname));
  // Asked once, so that the steps below agree; false without a device, whose socket must then
  // answer and whose link is deleted here.
  const bool exited = device && device->exited();

  ORVANEL_DEBUG(log_target, "Removing interface {}. Getting its WireGuard host configuration first...", ifname);
  std::uint32_t fwmark = 0;
  // Only a registered device known to be dead may fall back on the remembered mark. Any other that
  // does not answer stops the removal before anything is changed, since its rules could not be
  // found without the mark.
  if (auto host = uapi::get_host(ifname)) {
    ORVANEL_DEBUG(log_target, "WireGuard host configuration read for interface {}", ifname);
    ORVANEL_TRACE(log_target, "WireGuard host configuration: {}", host->debug());
    fwmark = host->fwmark.value_or(0);
  } else if (exited) {
    fwmark = device->remembered_fwmark();
  } else {
    return std::unexpected(netlink_failure(host.error()));
  }

  // 0 stands for no mark, both from `value_or` and from a device that was never given one.
  if (fwmark != 0) {
    ORVANEL_DEBUG(log_target, "Cleaning fwmark rules for interface {}", ifname);
    if (auto cleaned = clean_fwmark_rules(fwmark); !cleaned) return cleaned;
    ORVANEL_DEBUG(log_target, "Fwmark rules cleaned for interface {}", ifname);
  }

  ORVANEL_DEBUG(log_target, "Performing removal of interface {}", ifname);
  // The link of a dead wireguard-go went with its process.
  if (!exited && !netlink::delete_link(ifname))
    return std::unexpected(WireGuardApiError::netlink_error("Failed to delete WireGuard interface"));
  // Taken out first, so that new look-ups miss it; `device` keeps it alive while `stop` waits,
  // with the registry's mutex free.
  if (device) {
    registry.take(ifname);
    device->stop(exit_grace);
  }
  ORVANEL_DEBUG(log_target, "Interface {} removed successfully. Clearing the dns...", ifname);

  if (auto cleared = clear_dns(ifname); !cleared) return cleared;
  ORVANEL_DEBUG(log_target, "DNS cleared for interface {}", ifname);
  ORVANEL_INFO(log_target, "Interface {} removed successfully", ifname);
  return {};
}

}  // namespace orvanel_nuvrel::detail
