#pragma once

// Client-supplied texts that reach command lines and resolver input. A
// refusal is an input refusal (WireGuardApiError::refuses_input).

#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/error.hpp"

namespace orvanel_nuvrel {

// A valid Linux interface name (1-15 bytes, no "/", ":" or white space,
// not "." or "..") that does not begin with "-" and holds no control
// characters.
ApiResult validate_interface_name(std::string_view ifname);
// No white space and no control characters.
ApiResult validate_search_domain(std::string_view domain);
// Every domain of the list, in order; the first refusal is returned.
ApiResult validate_search_domains(const std::vector<std::string>& domains);

}  // namespace orvanel_nuvrel
