#pragma once

// The control socket when the service manager created it (socket
// activation): systemd passes it as descriptor 3 with LISTEN_FDS=1 and
// LISTEN_PID set to this process.

#include <expected>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"

namespace kestrune::service {

// No socket was handed over: the daemon binds its own. A handed socket is
// taken only when it is one listening Unix stream socket bound to `path`
// (or to the same file through the canonical form of its directory, as
// /run for /var/run); anything else is refused with a description. The
// LISTEN_* variables are removed, so that no child inherits them.
std::expected<std::optional<base::UniqueFd>, std::string> adopt_activated_socket(const std::string& path);

// Tells the service manager that the daemon serves (nothing without
// NOTIFY_SOCKET).
void notify_ready();

}  // namespace kestrune::service
