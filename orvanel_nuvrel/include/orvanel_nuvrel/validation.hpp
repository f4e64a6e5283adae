#pragma once

// Client-supplied texts that reach command lines and resolver input.

#include <string_view>

#include "orvanel_nuvrel/error.hpp"

namespace orvanel_nuvrel {

// A valid Linux interface name (1-15 bytes, no "/", ":" or white space,
// not "." or "..") that does not begin with "-" and holds no control
// characters.
ApiResult validate_interface_name(std::string_view ifname);
// No white space and no control characters.
ApiResult validate_search_domain(std::string_view domain);

}  // namespace orvanel_nuvrel
