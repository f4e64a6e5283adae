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

CallStatus create_interface(client::CreateInterfaceRequest request);
CallStatus remove_interface(const client::RemoveInterfaceRequest& request);

// Builds the handle for one interface; the construction checks that the
// commands the host library runs are on the search path.
std::expected<orvanel_nuvrel::WireGuardApi, CallStatus> setup_wireguard_api(const std::string& name);

// Client-supplied names reach netlink, `ip` and `resolvconf`: refuse
// unsafe ones before any host operation.
std::expected<void, CallStatus> refuse_unsafe_interface_name(const std::string& name);

}  // namespace kestrune::service
