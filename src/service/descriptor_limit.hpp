#pragma once

// The daemon's descriptor limit: every connection costs one, so the soft
// limit (1024 for a systemd service by default) is raised to the hard one
// at start.

#include <cstdint>

namespace kestrune::service {

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the soft
// limit in force afterwards (the old one when raising fails).
std::uint64_t raise_descriptor_limit();

}  // namespace kestrune::service
