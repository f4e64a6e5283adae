#include "service/calls/operator_calls.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvanel_nuvrel/wgapi_linux.hpp"
#include "service/calls/public_key.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {
namespace {

operator_v1::Backend backend_message(orvanel_nuvrel::BackendKind backend) {
  switch (backend) {
    case orvanel_nuvrel::BackendKind::Kernel: return operator_v1::BACKEND_KERNEL;
    case orvanel_nuvrel::BackendKind::Userspace: return operator_v1::BACKEND_USERSPACE;
  }
  return operator_v1::BACKEND_UNSPECIFIED;
}

void fill_peer(operator_v1::TunnelPeer& out, const orvanel_nuvrel::Peer& peer) {
  out.set_public_key(peer.public_key.display());
  // The kernel reports a peer without a preshared key as all zeros.
  out.set_has_preshared_key(peer.preshared_key.has_value() && *peer.preshared_key != orvanel_nuvrel::Key());
  if (peer.endpoint) out.set_endpoint(peer.endpoint->display());
  for (const auto& ip : peer.allowed_ips) out.add_allowed_ips(ip.display());
  // Absent and 0 both leave the field unset, so the reply carries an interval such as 25 or none.
  if (peer.persistent_keepalive_interval.value_or(0) != 0) {
    out.set_persistent_keepalive(*peer.persistent_keepalive_interval);
  }
  // An epoch timestamp counts as no handshake, as it does in PeerSnapshot::keep_changed.
  if (peer.last_handshake && !peer.last_handshake->is_unix_epoch()) {
    out.set_latest_handshake(peer.last_handshake->seconds);
  }
  out.set_rx_bytes(peer.rx_bytes);
  out.set_tx_bytes(peer.tx_bytes);
}

// The call's status for the catalog's answer, logged as it ends the call.
CallStatus ended_by(CatalogError error) {
  if (error.kind == CatalogError::Kind::NotFound) {
    SERVICE_DEBUG("{}", error.message);
    return CallStatus::not_found(std::move(error.message));
  }
  SERVICE_ERROR("{}", error.message);
  return CallStatus::internal(std::move(error.message));
}

}  // namespace

// The reader holds a reference to the context, which must outlive it. Each read builds a new
// handle.
DeviceReader host_device_reader(orvanel_nuvrel::HostContext& context) {
  return [&context](const std::string& name) -> std::expected<orvanel_nuvrel::Host, std::string> {
    auto api = orvanel_nuvrel::WireGuardApi::create(context, name);
    if (!api) return std::unexpected(api.error().display());
    auto host = api->read_interface_data();
    if (!host) return std::unexpected(host.error().display());
    return std::move(*host);
  };
}

std::expected<operator_v1::ListTunnelsResponse, CallStatus> list_tunnels(const TunnelCatalog& catalog) {
  SERVICE_DEBUG("Received a request to list the managed tunnels");
  auto tunnels = catalog.list();
  if (!tunnels) return std::unexpected(ended_by(std::move(tunnels.error())));
  operator_v1::ListTunnelsResponse response;
  for (const auto& record : *tunnels) {
    auto& summary = *response.add_tunnels();
    summary.set_name(record.name);
    summary.set_backend(backend_message(record.backend));
    summary.set_routes_all_ipv4(record.routes_all_ipv4);
    summary.set_routes_all_ipv6(record.routes_all_ipv6);
    if (record.dns_set) summary.set_dns_set(*record.dns_set);
    if (record.dns_provider) summary.set_dns_provider(*record.dns_provider);
    if (record.created_at) summary.set_created_at(*record.created_at);
  }
  return response;
}

std::expected<operator_v1::Tunnel, CallStatus> get_tunnel(const TunnelCatalog& catalog, const DeviceReader& read,
                                                          const std::string& name) {
  SERVICE_DEBUG("Received a request to show tunnel {}", name);
  auto record = catalog.get(name);
  if (!record) return std::unexpected(ended_by(std::move(record.error())));
  auto host = read(record->name);
  if (!host) {
    return std::unexpected(ended_by(
        CatalogError{CatalogError::Kind::Unreadable, fmt::format("Failed to read tunnel {}: {}", name, host.error())}));
  }
  return tunnel_from_host(*record, *host);
}

operator_v1::Tunnel tunnel_from_host(const TunnelSummary& record, const orvanel_nuvrel::Host& host) {
  operator_v1::Tunnel tunnel;
  tunnel.set_name(record.name);
  tunnel.set_backend(backend_message(record.backend));
  if (host.private_key) {
    if (const auto public_key = public_key_of(*host.private_key)) tunnel.set_public_key(public_key->display());
  }
  tunnel.set_listen_port(host.listen_port);
  if (host.fwmark.value_or(0) != 0) tunnel.set_fwmark(*host.fwmark);

  std::vector<const orvanel_nuvrel::Peer*> peers;
  for (const auto& [key, peer] : host.peers) peers.push_back(&peer);
  const auto handshake = [](const orvanel_nuvrel::Peer* peer) {
    return peer->last_handshake.value_or(orvanel_nuvrel::Timestamp{});
  };
  std::ranges::sort(peers, [&](const auto* a, const auto* b) {
    if (handshake(a) != handshake(b)) return handshake(a) > handshake(b);
    return a->public_key.display() < b->public_key.display();
  });
  for (const auto* peer : peers) fill_peer(*tunnel.add_peers(), *peer);
  return tunnel;
}

}  // namespace kestrune::service
