#pragma once

// The one immutable record that every call shares.

#include <chrono>

namespace kestrune::service {

struct DaemonService {
  std::chrono::seconds stats_period;
};

}  // namespace kestrune::service
