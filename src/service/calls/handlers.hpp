#pragma once

// The handlers behind the two unary calls. Each takes a decoded request,
// runs the host-library steps in their fixed order (blocking: call them on
// a runtime worker, never on a gRPC thread) and answers a status.

#include <expected>
#include <string>

#include <grpcpp/support/status.h>

#include "client.pb.h"
#include "orvanel_nuvrel/wgapi_linux.hpp"

namespace kestrune::service {

grpc::Status create_interface(client::CreateInterfaceRequest request);
grpc::Status remove_interface(const client::RemoveInterfaceRequest& request);

// Builds the handle for one interface; the construction checks that the
// commands the host library runs are on the search path.
std::expected<orvanel_nuvrel::WireGuardApi, grpc::Status> setup_wireguard_api(const std::string& name);

// Client-supplied names reach netlink, `ip` and `resolvconf`: refuse
// unsafe ones before any host operation.
std::expected<void, grpc::Status> refuse_unsafe_interface_name(const std::string& name);

}  // namespace kestrune::service
