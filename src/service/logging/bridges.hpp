#pragma once

// Routes the log output of the libraries the daemon carries into the
// installed logger: the host library's records (with their "log.*" origin
// fields) and gRPC's own log lines (under the target "grpc").

#include <string_view>

#include "service/logging/logger.hpp"

namespace kestrune::service {

inline constexpr std::string_view grpc_target = "grpc";

// Both take the installed logger's levels at the time of the call.
void forward_host_library_logs(const Logger& logger);
void forward_grpc_logs(const Logger& logger);

}  // namespace kestrune::service
