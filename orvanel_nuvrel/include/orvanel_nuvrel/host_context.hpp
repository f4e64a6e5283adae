#pragma once

// HostContext: all the host library keeps for the life of a process. The
// program's entry builds one (for_host) and passes it down; every
// WireGuardApi handle works through it. Tests build their own from fakes.
//
// It decides, in one place, which backend serves a name: a tunnel this
// daemon created goes to the backend its record names, a name wireguard-go
// serves for us to the userspace backend, any other to the kernel's; a new
// name goes where the backend setting says. And it keeps the record of
// every tunnel it created (tunnel_record.hpp), across the daemon's own
// restarts.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orvanel_nuvrel/backend.hpp"
#include "orvanel_nuvrel/device_backend.hpp"
#include "orvanel_nuvrel/host_operations/tunnel_guard.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/netlink_transport.hpp"
#include "orvanel_nuvrel/resolver.hpp"
#include "orvanel_nuvrel/routing_backend.hpp"
#include "orvanel_nuvrel/routing_changes.hpp"
#include "orvanel_nuvrel/tunnel_record.hpp"

namespace orvanel_nuvrel {

namespace detail {
class TunnelBook;
class TunnelWatch;
class WatchedTunnels;
enum class RecordedTable : std::uint8_t;
}  // namespace detail

class HostContext final : public DeviceDirectory {
 public:
  struct Parts {
    // The way to the kernel's netlink, for the routes and rules of the
    // default routing backend (the devices were built over it too).
    netlink::Transport* transport = &netlink::kernel_transport();
    std::unique_ptr<DeviceBackend> kernel;
    std::unique_ptr<DeviceBackend> userspace;
    std::unique_ptr<Resolver> resolver;
    // Built over the context itself, which it reads the devices' state
    // and marks through; none: the kernel's routes and rules.
    std::function<std::unique_ptr<RoutingBackend>(HostContext&)> routing;
    // A full tunnel's nftables tables; none: libnftables over `transport`.
    std::unique_ptr<TunnelGuard> guard;
    // Where the tunnel records are kept (root-only, created when needed).
    std::filesystem::path state_directory = default_state_directory;
  };

  static constexpr const char* default_state_directory = "/run/kestrune-service";

  // The running host: netlink, wireguard-go, resolvconf or systemd-resolved,
  // the kernel setting.
  // A test hands in a scripted netlink transport of its own.
  static std::unique_ptr<HostContext> for_host(BackendChoice choice,
                                               std::filesystem::path state_directory = default_state_directory,
                                               netlink::Transport& transport = netlink::kernel_transport());

  HostContext(BackendChoice choice, Parts parts);
  ~HostContext();
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  BackendChoice choice() const { return choice_; }

  // Takes over the tunnels an earlier run of the daemon recorded: one whose
  // device still exists as recorded is adopted (its mark and rules count,
  // it is read and removed as any other); of one that is gone, the rules
  // and resolver entry are removed, with a WARN line. Call once, before
  // the first request.
  void reconcile();

  // Watches the tunnels' links and rules from now on, in a thread of its own
  // that ends with the context: a tunnel whose link goes away behind the
  // daemon's back is cleaned up as a remove would clean it, and a rule of a
  // live tunnel that another program deletes is put back every time (a
  // program that deletes it in a tight loop is slowed down). Call once, after reconcile(). Should the monitor fail to
  // start, that is logged at ERROR and the tunnels go unwatched.
  void start_monitor();
  // The narrow view of the tunnels the monitor's watch acts through
  // (tunnels/tunnel_watch.hpp); a test builds a watch over it.
  std::unique_ptr<detail::WatchedTunnels> watched_tunnels();

  // One create or remove of a name at a time, from its first host change to
  // its record's last update: a remove waits for the create of the same
  // name, and the monitor's clean-up of a tunnel that is gone never meets a
  // new tunnel of that name. Released when it ends.
  class NameHold {
   public:
    NameHold(NameHold&& other) noexcept;
    NameHold& operator=(NameHold&& other) noexcept;
    ~NameHold();

   private:
    friend class HostContext;
    NameHold(HostContext& context, std::string name) : context_(&context), name_(std::move(name)) {}
    void end();
    HostContext* context_;
    std::string name_;
  };
  // Waits until no other create or remove holds `ifname`, then holds it.
  NameHold hold_name(std::string_view ifname);
  // None when another holds it: for the monitor, which must not wait.
  std::optional<NameHold> try_hold_name(std::string_view ifname);

  // A removal of a tunnel under way: while it lasts, the monitor neither
  // puts back the tunnel's rules nor cleans up after it.
  class RemovalClaim {
   public:
    RemovalClaim(RemovalClaim&& other) noexcept;
    RemovalClaim& operator=(RemovalClaim&& other) noexcept;
    ~RemovalClaim();

   private:
    friend class HostContext;
    RemovalClaim(HostContext& context, std::string name) : context_(&context), name_(std::move(name)) {}
    void end();
    HostContext* context_;
    std::string name_;
  };
  // Claims the removal of the recorded tunnel `ifname`, under the routing
  // change lock (routing_changes()). None: no tunnel of ours is under that name, or its removal
  // is under way already.
  std::optional<RemovalClaim> begin_removal(std::string_view ifname);
  // The same, for a caller that holds the routing change lock already.
  std::optional<RemovalClaim> begin_removal_locked(std::string_view ifname);
  bool being_removed(std::string_view ifname) const;

  // Undoes what the record of a tunnel whose device exists holds, the one
  // clean-up that reconciliation and the monitor run for a gone one too:
  // its DNS, its rules, the device, the record. Under its RemovalClaim.
  ApiResult remove_tunnel(const TunnelRecord& tunnel);

  DeviceBackend& serving(std::string_view ifname) override;

  // Creates the device with the backend the setting asks for (the kernel's,
  // falling back to wireguard-go where the kernel has no WireGuard at all,
  // for Automatic) and logs which one serves it. A name wireguard-go serves
  // already is created.
  std::expected<DeviceBackend*, WireGuardApiError> create_device(const std::string& ifname);

  netlink::Result<std::vector<std::uint32_t>> device_marks() override;
  netlink::Result<std::vector<std::uint32_t>> kernel_device_marks() override;

  // The tunnel records (tunnel_record.hpp). The record of a new tunnel is
  // written when its device exists, and each host change after that is
  // written as it is made.
  std::optional<TunnelRecord> tunnel(std::string_view ifname) const;
  std::vector<TunnelRecord> tunnels() const;
  // A full tunnel's mark, and its own rules of one family taken from the
  // family's whole rule list as the kernel held it once they were placed
  // (the rule steering with the mark, and the shared main-table rule).
  ApiResult record_full_tunnel(std::string_view ifname, std::uint32_t fwmark,
                               const std::vector<netlink::PolicyRule>& family_rules);
  // DNS handed to `provider`, and withdrawn again.
  ApiResult record_dns(std::string_view ifname, DnsProvider provider);
  ApiResult record_dns_cleared(std::string_view ifname);
  // The steps of a remove, as each is done, so that a remove that stops
  // part-way leaves a record of exactly what is left: the rules (and the
  // mark) are gone; the device (and its wireguard-go) is gone.
  ApiResult record_rules_removed(std::string_view ifname);
  // The families whose nftables table the tunnel holds now.
  ApiResult record_guard_tables(std::string_view ifname, std::vector<netlink::IpVersion> families);
  // Gives the full tunnel `ifname`, its rules in place, its nftables tables
  // (built anew for a create of it again) and records them.
  ApiResult guard_full_tunnel(std::string_view ifname);
  ApiResult record_device_removed(std::string_view ifname);
  ApiResult forget(std::string_view ifname);

  netlink::Transport& transport() { return transport_; }
  RoutingBackend& routing() { return *routing_; }
  RoutingChanges& routing_changes() { return routing_changes_; }
  Resolver& resolver() { return *resolver_; }
  TunnelGuard& guard() { return *guard_; }

 private:
  ApiResult guard_recorded(const TunnelRecord& record, detail::RecordedTable recorded);

  const BackendChoice choice_;
  netlink::Transport& transport_;
  std::unique_ptr<DeviceBackend> kernel_;
  std::unique_ptr<DeviceBackend> userspace_;
  std::unique_ptr<Resolver> resolver_;
  RoutingChanges routing_changes_;
  std::unique_ptr<RoutingBackend> routing_;
  std::unique_ptr<TunnelGuard> guard_;
  std::unique_ptr<detail::TunnelBook> book_;
  mutable std::mutex removing_mutex_;
  std::set<std::string, std::less<>> removing_;
  std::mutex names_mutex_;
  std::condition_variable name_released_;
  std::set<std::string, std::less<>> held_names_;
  std::unique_ptr<detail::TunnelWatch> watch_;  // once started; ends first
};

}  // namespace orvanel_nuvrel
