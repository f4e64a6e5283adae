#pragma once

// The handlers behind the two unary calls. Each takes a decoded request,
// runs the host-library steps in their fixed order (blocking: call them on
// a runtime worker, never on a gRPC thread) and answers a status.

#include <expected>
#include <string>

#include "client.pb.h"
#include "orvanel_nuvrel/wgapi_linux.hpp"
#include "service/calls/call_status.hpp"

namespace kestrune::service {

CallStatus create_interface(orvanel_nuvrel::HostContext& host, client::CreateInterfaceRequest request);
CallStatus remove_interface(orvanel_nuvrel::HostContext& host, const client::RemoveInterfaceRequest& request);

// Builds the handle for one interface. The host library refuses an unsafe
// name (INVALID_ARGUMENT, its own text) before it checks that the commands
// it runs are on the search path (INTERNAL).
std::expected<orvanel_nuvrel::WireGuardApi, CallStatus> setup_wireguard_api(orvanel_nuvrel::HostContext& host,
                                                                            const std::string& name);

}  // namespace kestrune::service
