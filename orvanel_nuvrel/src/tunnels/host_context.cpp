#include "orvanel_nuvrel/host_context.hpp"

#include <utility>

#include "orvanel_nuvrel/log.hpp"
#include "tunnels/kernel_backend.hpp"
#include "tunnels/kernel_routing.hpp"
#include "tunnels/resolvconf_resolver.hpp"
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

}  // namespace

std::unique_ptr<HostContext> HostContext::for_host(WireGuardBackend choice) {
  Parts parts;
  parts.kernel = std::make_unique<detail::KernelBackend>(choice == WireGuardBackend::Automatic);
  parts.userspace = std::make_unique<detail::UserspaceBackend>();
  parts.resolver = std::make_unique<detail::ResolvconfResolver>();
  return std::make_unique<HostContext>(choice, std::move(parts));
}

HostContext::HostContext(WireGuardBackend choice, Parts parts)
    : choice_(choice),
      kernel_(std::move(parts.kernel)),
      userspace_(std::move(parts.userspace)),
      resolver_(std::move(parts.resolver)),
      routing_(parts.routing ? parts.routing(*this) : std::make_unique<detail::KernelRoutingBackend>(*this)) {}

// The devices (and their children) end before the rest of the context.
HostContext::~HostContext() {
  userspace_.reset();
  kernel_.reset();
}

DeviceBackend& HostContext::serving(std::string_view ifname) {
  return userspace_->claims(ifname) ? *userspace_ : *kernel_;
}

std::expected<DeviceBackend*, WireGuardApiError> HostContext::create_device(const std::string& ifname) {
  // A name wireguard-go serves already is created, like an existing
  // WireGuard link in the kernel.
  DeviceBackend* backend =
      userspace_->claims(ifname) || choice_ == WireGuardBackend::Userspace ? userspace_.get() : kernel_.get();
  auto created = backend->create(ifname);
  if (!created) return std::unexpected(created.error());
  if (!*created) {
    ORVANEL_DEBUG(log_target, "The kernel has no WireGuard; interface {} goes to wireguard-go", ifname);
    backend = userspace_.get();
    created = backend->create(ifname);
    if (!created) return std::unexpected(created.error());
  }
  log_backend(ifname, backend->kind());
  return backend;
}

netlink::Result<std::vector<std::uint32_t>> HostContext::device_marks() {
  auto marks = kernel_->marks();
  if (!marks) return marks;
  auto userspace = userspace_->marks();
  if (!userspace) return userspace;
  marks->insert(marks->end(), userspace->begin(), userspace->end());
  return marks;
}

}  // namespace orvanel_nuvrel
