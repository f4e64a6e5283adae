#pragma once

// The daemon's accept loop: every connection is judged by its user's
// connection limits, must complete the HTTP/2 handshake (the client's
// preface and first SETTINGS frame) within `handshake_deadline`, and only
// then becomes a gRPC transport of its own.

#include <chrono>
#include <expected>
#include <string>

#include <grpcpp/server.h>

#include "service/connection_limits.hpp"

namespace kestrune::service {

inline constexpr std::chrono::seconds handshake_deadline{5};
// A connection with no open call for this long is closed by gRPC (a
// GOAWAY, then the close); clients reconnect when they next call.
inline constexpr std::chrono::seconds connection_idle_limit{60};
// Refusals are logged at most once per this period, with a count of the
// ones in between.
inline constexpr std::chrono::seconds refusal_report_period{10};

// Accepts for as long as the process lives; the error is the description
// the run operation reports.
std::expected<void, std::string> accept_connections(int listener, grpc::Server& server, ConnectionTable& table);

}  // namespace kestrune::service
