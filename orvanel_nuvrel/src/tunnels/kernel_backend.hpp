#pragma once

// The kernel's WireGuard: a link of kind "wireguard", configured through
// the generic-netlink family.

#include "orvanel_nuvrel/device_backend.hpp"

namespace orvanel_nuvrel::detail {

class KernelBackend : public LinkBackend {
 public:
  // `decline_when_unsupported`: a kernel without WireGuard at all makes
  // create() answer false instead of failing, so that wireguard-go can
  // serve the name.
  KernelBackend(netlink::Transport& transport, bool decline_when_unsupported)
      : LinkBackend(transport), decline_when_unsupported_(decline_when_unsupported) {}

  BackendKind kind() const override { return BackendKind::Kernel; }
  bool claims(std::string_view) override { return false; }
  std::expected<bool, WireGuardApiError> create(const std::string& ifname) override;
  netlink::Result<void> set_host(std::string_view ifname, const Host& host) override;
  netlink::Result<Host> get_host(std::string_view ifname) override;
  std::optional<RecordedChild> child_of(std::string_view) override { return std::nullopt; }
  bool adopt(const std::string& ifname, const std::optional<RecordedChild>& recorded) override;
  ApiResult remove(std::string_view ifname) override;
  netlink::Result<std::vector<std::uint32_t>> marks() override;

 private:
  const bool decline_when_unsupported_;
};

}  // namespace orvanel_nuvrel::detail
