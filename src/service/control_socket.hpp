#pragma once

// The control socket: a Unix stream socket at a fixed path, reachable only
// by its owner and one group.

#include <expected>
#include <string>

#include "base/unique_fd.hpp"

namespace kestrune::service {

using base::UniqueFd;

inline constexpr const char* socket_path = "/var/run/orvanel.socket";
inline constexpr const char* socket_group = "kestrune";
inline constexpr int listen_backlog = 1024;

// Removes a stale entry at `path`, binds and listens there (non-blocking,
// close-on-exec), then gives the file `group` and mode 0660. The error is
// the description the run operation reports.
std::expected<UniqueFd, std::string> open_control_socket(const std::string& path, const std::string& group);

}  // namespace kestrune::service
