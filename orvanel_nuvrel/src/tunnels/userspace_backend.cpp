#include "tunnels/userspace_backend.hpp"

#include <cerrno>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "host_operations/failure.hpp"
#include "orvanel_nuvrel/host_operations/dependencies.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/uapi.hpp"
#include "process/command_line.hpp"
#include "userspace/adopted_device.hpp"
#include "userspace/device.hpp"

namespace orvanel_nuvrel::detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::wgapi_linux";

// A link under the name that no wireguard-go of ours serves is someone
// else's: a persistent TUN would be taken over by the new wireguard-go and
// rewritten, any other kind is no WireGuard. It is refused before anything
// changes, with the kernel backend's text.
ApiResult refuse_foreign_link(netlink::Transport& transport, std::string_view ifname) {
  const auto kind = netlink::get_link_kind(transport, ifname);
  if (!kind && link_vanished(kind.error())) return {};
  if (!kind) {
    ORVANEL_ERROR(log_target, "Failed to create WireGuard interface: {}", kind.error().display());
    return std::unexpected(
        netlink_failure(netlink::NetlinkTransportError(netlink::NetlinkTransportError::Kind::CreateLinkFailed)));
  }
  const auto refusal = netlink::NetlinkTransportError::not_wireguard_link(ifname, *kind);
  ORVANEL_ERROR(log_target, "Failed to create WireGuard interface: {}", refusal.display());
  return std::unexpected(netlink_failure(refusal));
}

}  // namespace

bool UserspaceBackend::claims(std::string_view ifname) { return registry_.find(ifname) != nullptr; }

bool UserspaceBackend::adopt(const std::string& ifname, const std::optional<RecordedChild>& recorded) {
  if (!recorded) return false;
  auto attached = WatchedProcess::attach(recorded->pid, recorded->start_time);
  if (!attached) return false;
  auto adopted = std::make_shared<AdoptedWireGuardGo>(ifname, *recorded, std::move(*attached));
  // A pid and a start time can be copied from any process: the recorded one
  // must also be a wireguard-go serving this name, or it is not ours and is
  // never signalled. Read while the pidfd holds the process.
  const auto arguments = process_command_line(recorded->pid);
  if (!arguments || !command_line_runs(*arguments, "wireguard-go", ifname) ||
      RecordedChild::start_time_of(recorded->pid) != recorded->start_time) {
    ORVANEL_WARN(log_target, "Process {} of the record of interface {} is no wireguard-go serving it; it is left alone",
                 recorded->pid, ifname);
    return false;
  }
  const auto kind = netlink::get_link_kind(transport_, ifname);
  if (!kind || *kind != "tun") {
    adopted->let_go(exit_grace);
    return false;
  }
  registry_.add(std::move(adopted));
  return true;
}

std::optional<RecordedChild> UserspaceBackend::child_of(std::string_view ifname) {
  const auto device = registry_.find(ifname);
  return device ? device->recorded() : std::nullopt;
}

std::expected<bool, WireGuardApiError> UserspaceBackend::create(const std::string& ifname) {
  auto program = locate_command("wireguard-go");
  if (!program) return std::unexpected(program.error());

  const std::lock_guard creating(registry_.creation_mutex());
  // A device that still serves the name, of this run or an earlier one's,
  // is created.
  if (auto existing = registry_.find(ifname)) {
    if (!existing->exited()) return true;
    // Its process died; the name is free for a new one.
    registry_.take(ifname);
  }
  if (auto free = refuse_foreign_link(transport_, ifname); !free) return std::unexpected(free.error());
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
  std::shared_ptr<WireGuardGo> device = std::move(*started);
  if (auto up = netlink::set_link_up(transport_, ifname); !up) {
    ORVANEL_ERROR(log_target, "Failed to bring up interface {}: {}", ifname, up.error().display());
    return std::unexpected(netlink_failure(up.error()));
  }
  registry_.add(std::move(device));
  return true;
}

netlink::Result<void> UserspaceBackend::set_host(std::string_view ifname, const Host& host) {
  auto written = uapi::set_host(ifname, host);
  if (!written) return written;
  // Remembered only after a successful write, with no mark stored as 0, which marks() skips. An
  // adopted device has no registry entry, so its mark is not kept.
  if (const auto device = registry_.find(ifname)) device->remember_fwmark(host.fwmark.value_or(0));
  return written;
}

netlink::Result<Host> UserspaceBackend::get_host(std::string_view ifname) {
  {
    std::unique_lock lock(reading_mutex_);
    for (;;) {
      const auto under_way = reading_.find(ifname);
      if (under_way == reading_.end()) break;
      // A read beside it waits for its end a moment; past that, the device
      // is not answering, and asking it again would only hold another
      // thread until the exchange's time limit.
      const auto patience_ends = under_way->second + read_patience;
      if (SteadyClock::now() >= patience_ends ||
          (reading_done_.wait_until(lock, patience_ends) == std::cv_status::timeout && reading_.contains(ifname))) {
        return std::unexpected(netlink::NetlinkTransportError::socket_error(EBUSY));
      }
    }
    reading_.emplace(std::string(ifname), SteadyClock::now());
  }
  // The read's end is told to the reads waiting beside it on every path.
  struct ReadUnderWay {
    UserspaceBackend& backend;
    std::string_view ifname;
    ~ReadUnderWay() {
      {
        const std::lock_guard lock(backend.reading_mutex_);
        backend.reading_.erase(backend.reading_.find(ifname));
      }
      backend.reading_done_.notify_all();
    }
  } under_way{*this, ifname};
  return uapi::get_host(ifname);
}

ApiResult UserspaceBackend::remove(std::string_view ifname) {
  // Only the TUN link of a wireguard-go is deleted; a link of another kind
  // under the name is someone else's.
  const auto kind = netlink::get_link_kind(transport_, ifname);
  if (kind && *kind != "tun")
    return std::unexpected(netlink_failure(netlink::NetlinkTransportError::not_wireguard_link(ifname, *kind)));
  const auto device = registry_.find(ifname);
  const bool exited = device && device->exited();
  // Told first, so that the exit the deleted link causes is not taken for
  // a crash.
  if (device) device->expect_exit();
  // The link of a dead wireguard-go went with its process.
  if (!exited && kind && !netlink::delete_link(transport_, ifname)) return std::unexpected(link_deletion_failure());
  if (device) {
    registry_.take(ifname);
    device->end(exit_grace);
  }
  return {};
}

void UserspaceBackend::release_gone(std::string_view ifname) {
  if (const auto device = registry_.take(ifname)) device->let_go(exit_grace);
}

netlink::Result<std::vector<std::uint32_t>> UserspaceBackend::marks() {
  std::vector<std::uint32_t> marks;
  for (const auto& name : registry_.names()) {
    const auto device = registry_.find(name);
    // Removed since the names were listed, or its process is gone: a dead
    // device holds no mark any more.
    if (!device || device->exited()) continue;
    // Devices with marks 7, 0 and 7 give {7, 7}: zero means no mark, and duplicates are kept.
    if (const std::uint32_t mark = device->remembered_fwmark(); mark != 0) marks.push_back(mark);
  }
  return marks;
}

}  // namespace orvanel_nuvrel::detail
