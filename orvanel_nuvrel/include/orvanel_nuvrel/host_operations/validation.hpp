#pragma once

// Client-supplied texts that reach command lines and resolver input. A
// refusal is an input refusal (WireGuardApiError::refuses_input).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/model/error.hpp"

namespace orvanel_nuvrel {

// A valid Linux interface name (1-15 bytes, no "/", ":" or white space,
// not "." or "..") that does not begin with "-" and holds printable ASCII
// characters only. Refusals quote at most the name's first 32 characters.
ApiResult validate_interface_name(std::string_view ifname);
// Empty, or a DNS name: 1 to 253 bytes (a final "." aside), labels of 1 to
// 63 bytes of ASCII letters, digits, "-" and "_". kestrunectl checks the
// domains of a configuration file with this same rule.
ApiResult validate_search_domain(std::string_view domain);
// At most `max_search_domains`, and every domain of the list, in order;
// the first refusal is returned.
inline constexpr std::size_t max_search_domains = 32;
ApiResult validate_search_domains(const std::vector<std::string>& domains);

}  // namespace orvanel_nuvrel
