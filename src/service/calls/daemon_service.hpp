#pragma once

// The one immutable record that every call shares.

#include <chrono>

#include "orvanel_nuvrel/host_context.hpp"

namespace kestrune::service {

struct DaemonService {
  std::chrono::seconds stats_period;
  // The host library's state for this process; it outlives the server.
  orvanel_nuvrel::HostContext* host;
};

}  // namespace kestrune::service
