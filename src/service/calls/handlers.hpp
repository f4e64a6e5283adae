#pragma once

// The handlers behind the two unary calls. Each takes a decoded request,
// runs the host-library steps in their fixed order (blocking: call them on
// a runtime worker, never on a gRPC thread) and answers a status.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client.pb.h"
#include "orvanel_nuvrel/wgapi_linux.hpp"
#include "service/calls/call_status.hpp"

namespace kestrune::service {

CallStatus create_interface(orvanel_nuvrel::HostContext& host, client::CreateInterfaceRequest request);
CallStatus remove_interface(orvanel_nuvrel::HostContext& host, const client::RemoveInterfaceRequest& request);

// A name the host library refuses, answered (INVALID_ARGUMENT, its own
// text, which quotes an oversized name by its start only) before the name
// is logged anywhere or a span carries it; none for a valid name.
std::optional<CallStatus> refuse_bad_name(std::string_view name);

// Builds the handle for one interface. The host library refuses an unsafe
// name (INVALID_ARGUMENT, its own text) before it checks that the commands
// it runs are on the search path (INTERNAL).
std::expected<orvanel_nuvrel::WireGuardApi, CallStatus> setup_wireguard_api(orvanel_nuvrel::HostContext& host,
                                                                            const std::string& name);

}  // namespace kestrune::service
