#pragma once

// The logic behind the read-only operator service: the managed tunnels from
// the catalog, one tunnel whole from its device. Blocking: call these on a
// runtime worker, never on a gRPC thread. No private or preshared key is
// ever copied into a reply.

#include <expected>
#include <functional>
#include <string>

#include "operator.pb.h"
#include "orvanel_nuvrel/model/host.hpp"
#include "service/calls/call_status.hpp"
#include "service/calls/tunnel_catalog.hpp"

namespace kestrune::service {

namespace operator_v1 = kestrune::operators::v1;

// Reads a device's state, or says why it cannot.
using DeviceReader = std::function<std::expected<orvanel_nuvrel::Host, std::string>(const std::string& name)>;

// Through the host library's WireGuardApi.
DeviceReader host_device_reader(orvanel_nuvrel::HostContext& context);

// A catalog that cannot answer ends the call as Internal.
std::expected<operator_v1::ListTunnelsResponse, CallStatus> list_tunnels(const TunnelCatalog& catalog);

// NotFound for a name the catalog does not hold (the device is then never
// touched); Internal when the device cannot be read.
std::expected<operator_v1::Tunnel, CallStatus> get_tunnel(const TunnelCatalog& catalog, const DeviceReader& read,
                                                          const std::string& name);

// The reply for a device: its public key (derived), port, mark, and every
// peer, latest handshake first, then by public key.
operator_v1::Tunnel tunnel_from_host(const TunnelSummary& record, const orvanel_nuvrel::Host& host);

}  // namespace kestrune::service
