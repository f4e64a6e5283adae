#pragma once

// The external commands the library runs must be on the search path.

#include <expected>

#include "orvanel_nuvrel/error.hpp"

namespace orvanel_nuvrel {

// "resolvconf", then "ip", searched in "PATH"; MissingDependency otherwise.
std::expected<void, WireGuardApiError> check_dependencies();

}  // namespace orvanel_nuvrel
