#pragma once

// The run operation: prepares the control socket and serves the control
// protocol on it until the process ends.

#include <expected>
#include <string>

#include "service/config.hpp"
#include "service/runtime.hpp"

namespace kestrune::service {

struct RunError {
  std::string description;  // the message followed by its causes, one line
};

std::expected<void, RunError> run(Config config, Runtime& runtime);

}  // namespace kestrune::service
