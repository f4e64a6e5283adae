#pragma once

// KESTRUNE_WIREGUARD_BACKEND: which WireGuard implementation serves the
// interfaces ("auto", "kernel" or "userspace"; unset or empty is "auto").
// Read once at start-up; an unknown value ends the daemon like a
// command-line error.

#include <expected>

#include "orvanel_nuvrel/backend.hpp"
#include "service/cli.hpp"

namespace kestrune::service {

inline constexpr const char* backend_variable = "KESTRUNE_WIREGUARD_BACKEND";

// `value` is the variable's value, or null when it is unset.
std::expected<orvanel_nuvrel::BackendChoice, CliExit> parse_backend_setting(const char* value);

}  // namespace kestrune::service
