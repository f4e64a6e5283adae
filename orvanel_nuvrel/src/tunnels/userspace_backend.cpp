#include "tunnels/userspace_backend.hpp"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "orvanel_nuvrel/dependencies.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/uapi.hpp"
#include "tunnels/failure.hpp"

namespace orvanel_nuvrel::detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::wgapi_linux";

}  // namespace

bool has_control_socket(std::string_view ifname) {
  struct stat entry {};
  return ::stat(uapi::socket_path(ifname).c_str(), &entry) == 0 && S_ISSOCK(entry.st_mode);
}

bool UserspaceBackend::claims(std::string_view ifname) {
  return registry_.find(ifname) != nullptr || has_control_socket(ifname);
}

std::expected<bool, WireGuardApiError> UserspaceBackend::create(const std::string& ifname) {
  auto program = locate_command("wireguard-go");
  if (!program) return std::unexpected(program.error());

  const std::lock_guard creating(registry_.creation_mutex());
  if (auto existing = registry_.find(ifname)) {
    if (!existing->exited()) return true;
    // Its process died; the name is free for a new one.
    registry_.take(ifname);
  }
  if (registry_.live_count() >= interface_limit_) {
    auto refused = WireGuardApiError::interface(
        fmt::format("this host serves at most {} interfaces through wireguard-go; interface {} was not created",
                    interface_limit_, ifname));
    ORVANEL_ERROR(log_target, "Failed to create WireGuard interface: {}", refused.display());
    return std::unexpected(std::move(refused));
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
  registry_.add(std::move(device));
  return true;
}

netlink::Result<void> UserspaceBackend::set_host(std::string_view ifname, const Host& host) {
  auto written = uapi::set_host(ifname, host);
  if (!written) return written;
  if (const auto device = registry_.find(ifname)) device->remember_fwmark(host.fwmark.value_or(0));
  return written;
}

netlink::Result<Host> UserspaceBackend::get_host(std::string_view ifname) { return uapi::get_host(ifname); }

std::optional<std::uint32_t> UserspaceBackend::mark_of_dead_device(std::string_view ifname) {
  const auto device = registry_.find(ifname);
  if (!device || !device->exited()) return std::nullopt;
  return device->remembered_fwmark();
}

ApiResult UserspaceBackend::remove(std::string_view ifname) {
  const auto device = registry_.find(ifname);
  const bool exited = device && device->exited();
  // Told first, so that the exit the deleted link causes is not taken for
  // a crash.
  if (device) device->expect_exit();
  // The link of a dead wireguard-go went with its process.
  if (!exited && !netlink::delete_link(ifname)) return std::unexpected(link_deletion_failure());
  if (device) {
    registry_.take(ifname);
    device->stop(exit_grace);
  }
  return {};
}

netlink::Result<std::vector<std::uint32_t>> UserspaceBackend::marks() {
  std::vector<std::uint32_t> marks;
  for (const auto& name : registry_.names()) {
    const auto device = registry_.find(name);
    // Removed since the names were listed, or its process is gone: a dead
    // device holds no mark any more.
    if (!device || device->exited()) continue;
    if (const std::uint32_t mark = device->remembered_fwmark(); mark != 0) marks.push_back(mark);
  }
  return marks;
}

}  // namespace orvanel_nuvrel::detail
