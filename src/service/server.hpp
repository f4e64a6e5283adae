#pragma once

// The run operation: prepares the control socket and serves the control
// protocol on it until the process ends.

#include <expected>
#include <string>

#include "orvanel_nuvrel/host_context.hpp"
#include "service/config.hpp"
#include "service/host_work.hpp"
#include "service/runtime.hpp"

namespace kestrune::service {

struct RunError {
  std::string description;  // the message followed by its causes, one line
};

// `runtime` serves the calls; `host_work` runs their blocking host work.
std::expected<void, RunError> run(Config config, Runtime& runtime, HostWork& host_work,
                                  orvanel_nuvrel::HostContext& host);

}  // namespace kestrune::service
