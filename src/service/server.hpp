#pragma once

// The run operation: claims the control socket, then serves the control
// protocol on it until the process ends.

#include <expected>
#include <string>

#include "base/unique_fd.hpp"
#include "orvanel_nuvrel/host_context.hpp"
#include "service/config.hpp"
#include "service/host_work.hpp"
#include "service/runtime.hpp"

namespace kestrune::service {

struct RunError {
  std::string description;  // the message followed by its causes, one line
};

// The socket systemd handed over, else one bound here; a socket another
// daemon serves is refused. This is the daemon's single-instance claim: it
// comes before the host's records, rules or links are read or changed.
std::expected<kestrune::base::UniqueFd, RunError> claim_control_socket();

// Serves on `listener` (from claim_control_socket). `runtime` serves the
// calls; `host_work` runs their blocking host work.
std::expected<void, RunError> run(Config config, kestrune::base::UniqueFd listener, Runtime& runtime,
                                  HostWork& host_work, orvanel_nuvrel::HostContext& host);

}  // namespace kestrune::service
