#pragma once

// The one line kestrunectl prints for a failed call.

#include <string>

#include <grpcpp/support/status.h>

namespace kestrune::ctl {

// "INTERNAL (13): <daemon's message>"; an unreachable daemon is explained
// with the socket it was looked for on.
std::string status_text(const grpc::Status& status, const std::string& socket);

// "OK", "INVALID_ARGUMENT", ... for the gRPC status codes.
std::string status_code_name(grpc::StatusCode code);

}  // namespace kestrune::ctl
