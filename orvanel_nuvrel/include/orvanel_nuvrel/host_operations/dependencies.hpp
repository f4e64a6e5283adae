#pragma once

// The external commands the library runs must be on the search path.

#include <expected>
#include <string>
#include <string_view>

#include "orvanel_nuvrel/model/error.hpp"

namespace orvanel_nuvrel {

// "ip", searched in "PATH"; MissingDependency otherwise. resolvconf is
// looked for only when DNS is to be set (system_resolver.hpp).
std::expected<void, WireGuardApiError> check_dependencies();

// The path of `command` as the same search finds it (relative when "PATH"
// names a relative directory); MissingDependency with the same text
// otherwise.
std::expected<std::string, WireGuardApiError> locate_command(std::string_view command);

}  // namespace orvanel_nuvrel
