#include "service/calls/tunnel_catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "orvanel_nuvrel/netlink.hpp"
#include "orvanel_nuvrel/uapi.hpp"
#include "orvanel_nuvrel/validation.hpp"
#include "orvanel_nuvrel/wgapi_linux.hpp"

namespace kestrune::service {
namespace {

namespace netlink = orvanel_nuvrel::netlink;

// The names of the wireguard-go devices whose control socket lies in the
// socket directory and whose link is in this namespace (a device of another
// namespace shares the directory but not the link).
std::vector<std::string> userspace_device_names() {
  std::vector<std::string> names;
  const auto directory = std::filesystem::path(orvanel_nuvrel::uapi::socket_path("x")).parent_path();
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    const auto path = entry->path();
    if (path.extension() != ".sock") continue;
    const auto name = path.stem().string();
    if (!orvanel_nuvrel::validate_interface_name(name)) continue;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    const auto index = netlink::get_link_index(name);
    if (index && index->has_value()) names.push_back(name);
  }
  return names;
}

bool is_default_route(const orvanel_nuvrel::IpAddrMask& mask, bool v4) {
  return mask.cidr == 0 && mask.ip.is_v4() == v4;
}

// Fills in what the device itself tells: its mark, and whether a peer takes
// all traffic of a family. A device that cannot be read (removed a moment
// ago) keeps the defaults.
void read_routing(orvanel_nuvrel::HostContext& context, TunnelRecord& record) {
  const auto api = orvanel_nuvrel::WireGuardApi::create(context, record.name);
  if (!api) return;
  const auto host = api->read_interface_data();
  if (!host) return;
  record.fwmark = host->fwmark;
  for (const auto& [key, peer] : host->peers) {
    for (const auto& ip : peer.allowed_ips) {
      record.routes_all_ipv4 = record.routes_all_ipv4 || is_default_route(ip, true);
      record.routes_all_ipv6 = record.routes_all_ipv6 || is_default_route(ip, false);
    }
  }
}

}  // namespace

std::expected<TunnelRecord, CatalogError> TunnelCatalog::get(std::string_view name) const {
  auto tunnels = list();
  if (!tunnels) return std::unexpected(tunnels.error());
  const auto found = std::ranges::find(*tunnels, name, &TunnelRecord::name);
  if (found == tunnels->end()) {
    return std::unexpected(
        CatalogError{CatalogError::Kind::NotFound, fmt::format("kestrune-service manages no tunnel {}", name)});
  }
  return std::move(*found);
}

std::expected<std::vector<TunnelRecord>, CatalogError> LiveTunnelCatalog::list() const {
  auto kernel_names = netlink::wireguard_link_names();
  if (!kernel_names) {
    return std::unexpected(
        CatalogError{CatalogError::Kind::Unreadable,
                     fmt::format("Failed to list WireGuard links: {}", kernel_names.error().display())});
  }
  std::vector<TunnelRecord> tunnels;
  for (auto& name : *kernel_names) {
    TunnelRecord record;
    record.name = std::move(name);
    tunnels.push_back(std::move(record));
  }
  for (auto& name : userspace_device_names()) {
    if (std::ranges::find(tunnels, name, &TunnelRecord::name) != tunnels.end()) continue;
    TunnelRecord record;
    record.name = std::move(name);
    record.backend = TunnelBackend::Userspace;
    tunnels.push_back(std::move(record));
  }
  for (auto& tunnel : tunnels) read_routing(host_, tunnel);
  std::ranges::sort(tunnels, {}, &TunnelRecord::name);
  return tunnels;
}

}  // namespace kestrune::service
