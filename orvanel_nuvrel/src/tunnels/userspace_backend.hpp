#pragma once

// wireguard-go: one process per interface, serving a TUN link and
// configured over its control socket. The backend owns the registry of the
// devices it serves, each through its one handle (userspace/wireguard_go.hpp),
// whether this run started it or adopted it from an earlier run.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orvanel_nuvrel/backend.hpp"
#include "orvanel_nuvrel/device_backend.hpp"
#include "process/pidfd.hpp"
#include "userspace/registry.hpp"

namespace orvanel_nuvrel::detail {

using orvanel_nuvrel::userspace_interface_limit;

// How long a read waits for another read of the same device to end. A
// device answers in milliseconds; one still silent after this is stuck.
inline constexpr std::chrono::milliseconds read_patience{200};

class UserspaceBackend : public LinkBackend {
 public:
  explicit UserspaceBackend(netlink::Transport& transport, std::size_t interface_limit = userspace_interface_limit)
      : LinkBackend(transport), interface_limit_(interface_limit) {}

  BackendKind kind() const override { return BackendKind::Userspace; }
  // A name this process started a device for, or whose wireguard-go of an
  // earlier run of the daemon it adopted.
  bool claims(std::string_view ifname) override;
  // Starts wireguard-go for the name, waits for its control socket and
  // brings its link up; a name served already counts as created. On
  // failure nothing of the attempt is left: no child, no link, no socket.
  // With the limit of live devices reached it starts nothing and fails.
  std::expected<bool, WireGuardApiError> create(const std::string& ifname) override;
  netlink::Result<void> set_host(std::string_view ifname, const Host& host) override;
  // One read of a device at a time. A read beside one under way waits for
  // its end up to `read_patience` from its start, then fails with
  // SocketError(EBUSY): a stopped wireguard-go holds one thread until the
  // exchange's time limit, not one per caller.
  netlink::Result<Host> get_host(std::string_view ifname) override;
  // A device of an earlier run: its TUN link exists and the recorded
  // wireguard-go still runs. One that outlived its link is ended.
  bool adopt(const std::string& ifname, const std::optional<RecordedChild>& recorded) override;
  std::optional<RecordedChild> child_of(std::string_view ifname) override;
  // Deletes the TUN link (the device exits with it) and reaps the child; a
  // device of an earlier run ends by itself once its link is gone.
  ApiResult remove(std::string_view ifname) override;
  // A wireguard-go whose link is gone exits by itself: it is given the
  // grace period to do so, so that its end is reported as it happened (a
  // crash as a crash), then killed if need be, reaped and forgotten.
  void release_gone(std::string_view ifname) override;
  // The marks written in this run to the live devices, as remembered: no
  // device is asked, so a stuck one delays nobody.
  netlink::Result<std::vector<std::uint32_t>> marks() override;

  const UserspaceRegistry& registry() const { return registry_; }

 private:
  const std::size_t interface_limit_;
  UserspaceRegistry registry_;
  std::mutex reading_mutex_;
  std::condition_variable reading_done_;
  std::map<std::string, SteadyClock::time_point, std::less<>> reading_;  // reads under way, from their start
};

}  // namespace orvanel_nuvrel::detail
