// Checks of the client-supplied texts that end up in resolvconf's argument
// list and standard input: an interface name such as "-d" would be read as
// an option, and a search domain holding a line feed could add resolver
// lines of its own. Interface names also reach the kernel, which treats a
// "%" in them as a template.

#include <algorithm>
#include <string>
#include <string_view>

#include "orvanel_nuvrel/debug_format.hpp"
#include "orvanel_nuvrel/validation.hpp"

namespace orvanel_nuvrel {
namespace {

// The kernel's own limit: IFNAMSIZ (16) less the terminating NUL.
constexpr std::size_t max_interface_name_length = 15;

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool has_any(std::string_view text, bool (*predicate)(char)) { return std::ranges::any_of(text, predicate); }

ApiResult refuse_name(std::string_view ifname, std::string_view reason) {
  return std::unexpected(
      WireGuardApiError::interface("invalid interface name " + debug_quote(ifname) + ": " + std::string(reason))
          .refusing_input());
}

}  // namespace

ApiResult validate_interface_name(std::string_view ifname) {
  if (ifname.empty() || ifname.size() > max_interface_name_length)
    return refuse_name(ifname, "it must be 1 to 15 bytes long");
  if (ifname == "." || ifname == "..") return refuse_name(ifname, "\".\" and \"..\" are not allowed");
  if (ifname.front() == '-') return refuse_name(ifname, "it must not begin with \"-\"");
  if (ifname.find_first_of("/:") != std::string_view::npos)
    return refuse_name(ifname, "it must not contain \"/\" or \":\"");
  // The kernel reads a name with "%" as a template ("wg%d" becomes the next
  // free wg0, wg1...): the link made would not be the one named.
  if (ifname.find('%') != std::string_view::npos) return refuse_name(ifname, "it must not contain \"%\"");
  if (has_any(ifname, is_white_space)) return refuse_name(ifname, "it must not contain white space");
  if (has_any(ifname, is_control)) return refuse_name(ifname, "it must not contain control characters");
  return {};
}

ApiResult validate_search_domain(std::string_view domain) {
  const auto refuse = [&](std::string_view reason) -> ApiResult {
    return std::unexpected(
        WireGuardApiError::dns_error("invalid search domain " + debug_quote(domain) + ": " + std::string(reason))
            .refusing_input());
  };
  if (has_any(domain, is_white_space)) return refuse("it must not contain white space");
  if (has_any(domain, is_control)) return refuse("it must not contain control characters");
  return {};
}

ApiResult validate_search_domains(const std::vector<std::string>& domains) {
  for (const auto& domain : domains) {
    if (auto valid = validate_search_domain(domain); !valid) return valid;
  }
  return {};
}

}  // namespace orvanel_nuvrel
