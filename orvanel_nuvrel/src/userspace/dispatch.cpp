#include "userspace/dispatch.hpp"

#include <sys/stat.h>

#include "orvanel_nuvrel/uapi.hpp"
#include "userspace/registry.hpp"

namespace orvanel_nuvrel::detail {

netlink::Result<void> set_device_host(std::string_view ifname, const Host& host) {
  const auto device = userspace_registry().find(ifname);
  if (!device) return netlink::set_host(ifname, host);
  auto written = uapi::set_host(ifname, host);
  if (written) device->remember_fwmark(host.fwmark.value_or(0));
  return written;
}

netlink::Result<Host> get_device_host(std::string_view ifname) {
  if (userspace_registry().find(ifname)) return uapi::get_host(ifname);
  auto host = netlink::get_host(ifname);
  // A wireguard-go that an earlier run of this process started still
  // answers on its socket; the kernel knows its link only as TUN.
  if (!host && has_control_socket(ifname)) return uapi::get_host(ifname);
  return host;
}

bool has_control_socket(std::string_view ifname) {
  struct stat entry {};
  return ::stat(uapi::socket_path(ifname).c_str(), &entry) == 0 && S_ISSOCK(entry.st_mode);
}

netlink::Result<std::vector<std::uint32_t>> userspace_marks() {
  std::vector<std::uint32_t> marks;
  for (const auto& name : userspace_registry().names()) {
    const auto device = userspace_registry().find(name);
    if (!device) continue;  // removed since the names were listed
    auto host = uapi::get_host(name);
    // A device whose process is gone holds no mark any more.
    if (!host && device->exited()) continue;
    if (!host) return std::unexpected(host.error());
    if (host->fwmark && *host->fwmark != 0) marks.push_back(*host->fwmark);
  }
  return marks;
}

}  // namespace orvanel_nuvrel::detail
