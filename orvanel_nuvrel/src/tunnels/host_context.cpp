#include "orvanel_nuvrel/host_context.hpp"

#include <chrono>
#include <utility>

#include "orvanel_nuvrel/log.hpp"
#include "tunnels/host_routing.hpp"
#include "tunnels/kernel_backend.hpp"
#include "tunnels/system_resolver.hpp"
#include "tunnels/tunnel_book.hpp"
#include "tunnels/tunnel_cleanup.hpp"
#include "tunnels/tunnel_guarding.hpp"
#include "tunnels/tunnel_rules.hpp"
#include "tunnels/tunnel_watch.hpp"
#include "tunnels/userspace_backend.hpp"

namespace orvanel_nuvrel {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::wgapi_linux";

void log_backend(std::string_view ifname, BackendKind kind) {
  if (kind == BackendKind::Kernel) {
    ORVANEL_INFO(log_target, "Interface {} uses the kernel WireGuard backend", ifname);
  } else {
    ORVANEL_INFO(log_target, "Interface {} uses the userspace WireGuard backend (wireguard-go)", ifname);
  }
}

// The context's parts that the clean-up of a recorded tunnel changes.
class ContextCleanup : public detail::TunnelCleanupHost {
 public:
  explicit ContextCleanup(HostContext& context) : context_(context) {}
  virtual ~ContextCleanup() = default;

  RoutingBackend& routing() override { return context_.routing(); }
  RoutingChanges& routing_changes() override { return context_.routing_changes(); }
  Resolver& resolver() override { return context_.resolver(); }
  TunnelGuard& guard() override { return context_.guard(); }
  DeviceBackend& serving(std::string_view ifname) override { return context_.serving(ifname); }
  ApiResult record_dns_cleared(std::string_view ifname) override { return context_.record_dns_cleared(ifname); }
  ApiResult record_rules_removed(std::string_view ifname) override { return context_.record_rules_removed(ifname); }
  ApiResult record_guard_tables_removed(std::string_view ifname) override {
    return context_.record_guard_tables(ifname, {});
  }
  ApiResult record_device_removed(std::string_view ifname) override { return context_.record_device_removed(ifname); }
  ApiResult forget(std::string_view ifname) override { return context_.forget(ifname); }

 protected:
  HostContext& context_;
};

// What the monitor's watch sees and does of the context's tunnels.
class ContextWatched final : public detail::WatchedTunnels, private ContextCleanup {
 public:
  explicit ContextWatched(HostContext& context) : ContextCleanup(context) {}

  std::vector<TunnelRecord> tunnels() const override { return context_.tunnels(); }
  std::optional<TunnelRecord> tunnel(std::string_view ifname) const override { return context_.tunnel(ifname); }
  RoutingBackend& routing() override { return context_.routing(); }
  RoutingChanges& routing_changes() override { return context_.routing_changes(); }
  bool being_removed(std::string_view ifname) const override { return context_.being_removed(ifname); }
  std::unique_ptr<GoneHold> hold_gone(std::string_view ifname) override {
    auto name = context_.try_hold_name(ifname);
    if (!name) return nullptr;
    auto claim = context_.begin_removal_locked(ifname);
    if (!claim) return nullptr;
    return std::make_unique<Held>(std::move(*name), std::move(*claim));
  }
  ApiResult clean_up_gone(const TunnelRecord& tunnel) override {
    return detail::clean_up_tunnel(*this, tunnel, context_.tunnels(), detail::RecordedDevice::Gone);
  }

 private:
  struct Held final : GoneHold {
    Held(HostContext::NameHold held_name, HostContext::RemovalClaim removal)
        : name(std::move(held_name)), claim(std::move(removal)) {}
    HostContext::NameHold name;
    HostContext::RemovalClaim claim;
  };
};

}  // namespace

std::unique_ptr<HostContext> HostContext::for_host(BackendChoice choice, std::filesystem::path state_directory,
                                                   netlink::Transport& transport) {
  Parts parts;
  parts.state_directory = std::move(state_directory);
  parts.transport = &transport;
  parts.kernel = std::make_unique<detail::KernelBackend>(transport, choice == BackendChoice::Automatic);
  parts.userspace = std::make_unique<detail::UserspaceBackend>(transport);
  parts.resolver = std::make_unique<detail::SystemResolver>();
  return std::make_unique<HostContext>(choice, std::move(parts));
}

HostContext::HostContext(BackendChoice choice, Parts parts)
    : choice_(choice),
      transport_(*parts.transport),
      kernel_(std::move(parts.kernel)),
      userspace_(std::move(parts.userspace)),
      resolver_(std::move(parts.resolver)),
      routing_(parts.routing ? parts.routing(*this) : std::make_unique<detail::HostRoutingBackend>(*this, transport_)),
      guard_(parts.guard ? std::move(parts.guard) : nftables_tunnel_guard(transport_)),
      book_(std::make_unique<detail::TunnelBook>(std::move(parts.state_directory))) {}

// The devices (and their children) end before the rest of the context.
HostContext::~HostContext() {
  // The watch was started on this context, so it is dropped before the backends go.
  watch_.reset();
  userspace_.reset();
  kernel_.reset();
}

void HostContext::reconcile() {
  std::vector<TunnelRecord> live;
  std::vector<TunnelRecord> gone;
  for (auto& record : book_->load()) {
    DeviceBackend& backend = record.backend == BackendKind::Userspace ? *userspace_ : *kernel_;
    if (backend.adopt(record.name, record.child)) {
      ORVANEL_INFO(log_target, "Interface {} of an earlier run is adopted ({} backend)", record.name,
                   backend_kind_name(record.backend));
      live.push_back(std::move(record));
    } else {
      gone.push_back(std::move(record));
    }
  }
  for (const auto& record : live) {
    if (auto guarded = guard_recorded(record, detail::RecordedTable::KeepPresent); !guarded)
      ORVANEL_WARN(log_target, "Interface {} of an earlier run: its nftables tables are not recorded: {}", record.name,
                   guarded.error().display());
  }
  ContextCleanup cleanup(*this);
  for (const auto& record : gone) {
    // A main-table rule stays while a live tunnel's steering rule needs it.
    auto cleaned = detail::clean_up_tunnel(cleanup, record, live, detail::RecordedDevice::Gone);
    if (!cleaned) {
      ORVANEL_WARN(log_target, "Interface {} of an earlier run is gone; cleaning up after it failed: {}", record.name,
                   cleaned.error().display());
      continue;
    }
    ORVANEL_WARN(log_target, "Interface {} of an earlier run is gone; its rules and DNS entry were removed",
                 record.name);
  }
}

void HostContext::start_monitor() {
  auto started = detail::TunnelWatch::start(watched_tunnels());
  if (!started) {
    ORVANEL_ERROR(log_target, "The tunnels' links and rules are not watched: {}", started.error().display());
    return;
  }
  watch_ = std::move(*started);
}

// Emptying `other` leaves one claim responsible for the name, so it is released once.
HostContext::RemovalClaim::RemovalClaim(RemovalClaim&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), name_(std::move(other.name_)) {}

HostContext::RemovalClaim& HostContext::RemovalClaim::operator=(RemovalClaim&& other) noexcept {
  // Without this test a self-move would end the very claim it has to keep.
  if (this != &other) {
    end();
    context_ = std::exchange(other.context_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

HostContext::RemovalClaim::~RemovalClaim() { end(); }

void HostContext::RemovalClaim::end() {
  // Must come before the lock: begin_removal_locked() moves its claim into an optional, and the
  // emptied temporary is destroyed while removing_mutex_ is still held.
  if (context_ == nullptr) return;
  const std::lock_guard lock(context_->removing_mutex_);
  context_->removing_.erase(name_);
  context_ = nullptr;
}

HostContext::NameHold::NameHold(NameHold&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), name_(std::move(other.name_)) {}

HostContext::NameHold& HostContext::NameHold::operator=(NameHold&& other) noexcept {
  if (this != &other) {
    end();
    context_ = std::exchange(other.context_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

HostContext::NameHold::~NameHold() { end(); }

void HostContext::NameHold::end() {
  if (context_ == nullptr) return;
  {
    const std::lock_guard lock(context_->names_mutex_);
    context_->held_names_.erase(name_);
  }
  context_->name_released_.notify_all();
  context_ = nullptr;
}

HostContext::NameHold HostContext::hold_name(std::string_view ifname) {
  std::unique_lock lock(names_mutex_);
  name_released_.wait(lock, [&] { return !held_names_.contains(ifname); });
  held_names_.emplace(ifname);
  return NameHold(*this, std::string(ifname));
}

std::optional<HostContext::NameHold> HostContext::try_hold_name(std::string_view ifname) {
  const std::lock_guard lock(names_mutex_);
  if (!held_names_.emplace(ifname).second) return std::nullopt;
  return NameHold(*this, std::string(ifname));
}

std::unique_ptr<detail::WatchedTunnels> HostContext::watched_tunnels() {
  return std::make_unique<ContextWatched>(*this);
}

ApiResult HostContext::remove_tunnel(const TunnelRecord& tunnel) {
  ContextCleanup cleanup(*this);
  return detail::clean_up_tunnel(cleanup, tunnel, tunnels(), detail::RecordedDevice::Present);
}

std::optional<HostContext::RemovalClaim> HostContext::begin_removal(std::string_view ifname) {
  const std::lock_guard routing_change(routing_changes_.mutex);
  return begin_removal_locked(ifname);
}

// The caller already holds routing_->change_mutex(). None means that the name has no record or
// that another claim on it is still open.
std::optional<HostContext::RemovalClaim> HostContext::begin_removal_locked(std::string_view ifname) {
  if (!book_->find(ifname)) return std::nullopt;
  const std::lock_guard lock(removing_mutex_);
  if (!removing_.emplace(ifname).second) return std::nullopt;
  return RemovalClaim(*this, std::string(ifname));
}

bool HostContext::being_removed(std::string_view ifname) const {
  const std::lock_guard lock(removing_mutex_);
  return removing_.contains(ifname);
}

// The record decides when there is one; without it, a name userspace does not claim falls to the
// kernel backend, whether or not such a device exists.
DeviceBackend& HostContext::serving(std::string_view ifname) {
  if (const auto record = book_->find(ifname))
    return record->backend == BackendKind::Userspace ? *userspace_ : *kernel_;
  return userspace_->claims(ifname) ? *userspace_ : *kernel_;
}

std::expected<DeviceBackend*, WireGuardApiError> HostContext::create_device(const std::string& ifname) {
  // A name wireguard-go serves already is created, like an existing
  // WireGuard link in the kernel.
  DeviceBackend* backend =
      userspace_->claims(ifname) || choice_ == BackendChoice::Userspace ? userspace_.get() : kernel_.get();
  auto created = backend->create(ifname);
  if (!created) return std::unexpected(created.error());
  if (!*created) {
    ORVANEL_DEBUG(log_target, "The kernel has no WireGuard; interface {} goes to wireguard-go", ifname);
    backend = userspace_.get();
    created = backend->create(ifname);
    if (!created) return std::unexpected(created.error());
  }
  log_backend(ifname, backend->kind());
  auto recorded = book_->update(ifname, [&](TunnelRecord& tunnel) {
    if (tunnel.created_at == 0) {
      tunnel.created_at =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    tunnel.backend = backend->kind();
    tunnel.child = backend->child_of(ifname);
  });
  if (!recorded) return std::unexpected(recorded.error());
  return backend;
}

netlink::Result<std::vector<std::uint32_t>> HostContext::kernel_device_marks() { return kernel_->marks(); }

netlink::Result<std::vector<std::uint32_t>> HostContext::device_marks() {
  auto marks = kernel_->marks();
  if (!marks) return marks;
  auto userspace = userspace_->marks();
  if (!userspace) return userspace;
  marks->insert(marks->end(), userspace->begin(), userspace->end());
  // Recorded marks count beside those the devices report, so a tunnel whose device reports its
  // recorded mark is listed twice.
  for (const auto& record : book_->all()) {
    if (record.fwmark != 0) marks->push_back(record.fwmark);
  }
  return marks;
}

std::optional<TunnelRecord> HostContext::tunnel(std::string_view ifname) const { return book_->find(ifname); }

std::vector<TunnelRecord> HostContext::tunnels() const { return book_->all(); }

ApiResult HostContext::record_full_tunnel(std::string_view ifname, std::uint32_t fwmark,
                                          const std::vector<netlink::PolicyRule>& family_rules) {
  if (!book_->find(ifname) || family_rules.empty()) return {};  // not a tunnel of ours
  // Under the lock the monitor decides under, so that it sees the rules
  // either as no tunnel's or as recorded.
  const std::lock_guard routing_change(routing_changes_.mutex);
  auto recorded =
      book_->update(ifname, [&](TunnelRecord& tunnel) { tunnel_rules::note_placed(tunnel, fwmark, family_rules); });
  if (!recorded) return recorded;
  const auto tunnel = book_->find(ifname);
  if (!tunnel) return {};
  // Where the monitor saw one deleted before it was recorded, it is put
  // back now; a listing that fails leaves that to the monitor's next look.
  if (auto restored = tunnel_rules::put_back_missing(*routing_, *tunnel, family_rules.front().version); !restored) {
    ORVANEL_DEBUG(log_target, "The rules of interface {} were not checked once recorded: {}", ifname,
                  restored.error().display());
  }
  return {};
}

ApiResult HostContext::record_dns(std::string_view ifname, DnsProvider provider) {
  if (!book_->find(ifname)) return {};
  return book_->update(ifname, [provider](TunnelRecord& tunnel) {
    tunnel.dns_set = true;
    tunnel.dns_provider = provider;
  });
}

ApiResult HostContext::record_dns_cleared(std::string_view ifname) {
  if (!book_->find(ifname)) return {};
  return book_->update(ifname, [](TunnelRecord& tunnel) { tunnel.dns_set = false; });
}

ApiResult HostContext::record_rules_removed(std::string_view ifname) {
  if (!book_->find(ifname)) return {};
  return book_->update(ifname, [](TunnelRecord& tunnel) {
    tunnel.rules.clear();
    tunnel.fwmark = 0;
  });
}

ApiResult HostContext::guard_full_tunnel(std::string_view ifname) {
  const auto record = tunnel(ifname);
  if (!record) return {};  // not a tunnel of ours
  return guard_recorded(*record, detail::RecordedTable::Rebuild);
}

ApiResult HostContext::guard_recorded(const TunnelRecord& record, detail::RecordedTable recorded) {
  auto guarded = detail::guard_full_tunnel(record, *guard_, recorded);
  if (guarded == record.guard_tables) return {};
  return record_guard_tables(record.name, std::move(guarded));
}

ApiResult HostContext::record_guard_tables(std::string_view ifname, std::vector<netlink::IpVersion> families) {
  if (!book_->find(ifname)) return {};
  return book_->update(ifname, [&](TunnelRecord& tunnel) { tunnel.guard_tables = std::move(families); });
}

ApiResult HostContext::record_device_removed(std::string_view ifname) {
  if (!book_->find(ifname)) return {};
  return book_->update(ifname, [](TunnelRecord& tunnel) { tunnel.child.reset(); });
}

ApiResult HostContext::forget(std::string_view ifname) { return book_->erase(ifname); }

}  // namespace orvanel_nuvrel
