// Checks of the client-supplied texts that end up in resolvconf's argument
// list and standard input: an interface name such as "-d" would be read as
// an option, and a search domain holding a line feed could add resolver
// lines of its own. Interface names also reach the kernel, which treats a
// "%" in them as a template.

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvanel_nuvrel/host_operations/validation.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"

namespace orvanel_nuvrel {
namespace {

// The kernel's own limit: IFNAMSIZ (16) less the terminating NUL.
constexpr std::size_t max_interface_name_length = 15;
// DNS names (RFC 1035): 63 bytes a label, 253 a name written without its
// final dot.
constexpr std::size_t max_label_length = 63;
constexpr std::size_t max_domain_length = 253;

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_beyond_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool has_any(std::string_view text, bool (*predicate)(char)) { return std::ranges::any_of(text, predicate); }

// Refusals quote the start of the text only: an oversized name or domain
// must not be echoed whole into the log and the answer. A search domain's
// limit leaves every domain of a valid length whole.
constexpr std::size_t quoted_name_chars = 32;
constexpr std::size_t quoted_domain_chars = 256;

ApiResult refuse_name(std::string_view ifname, std::string_view reason) {
  return std::unexpected(WireGuardApiError::interface("invalid interface name " +
                                                      debug_quote_prefix(ifname, quoted_name_chars) + ": " +
                                                      std::string(reason))
                             .refusing_input());
}

// What resolv.conf reads as part of a name: ASCII letters, digits, "-" and
// "_" (as in service labels). Anything else ("#" or ";" start a comment, a
// backslash or a quote are read as escapes by some resolvers, a no-break
// space or a direction override look like other names) is refused.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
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
  // Anything beyond ASCII (a no-break space, a zero-width joiner, a
  // direction override) would make one name look like another in `ip link`.
  if (has_any(ifname, is_beyond_ascii)) return refuse_name(ifname, "it must hold printable ASCII characters only");
  return {};
}

ApiResult validate_search_domain(std::string_view domain) {
  const auto refuse = [&](std::string_view reason) -> ApiResult {
    return std::unexpected(WireGuardApiError::dns_error("invalid search domain " +
                                                        debug_quote_prefix(domain, quoted_domain_chars) + ": " +
                                                        std::string(reason))
                               .refusing_input());
  };
  if (has_any(domain, is_white_space)) return refuse("it must not contain white space");
  if (has_any(domain, is_control)) return refuse("it must not contain control characters");
  // The empty text stays what the conversion of the request makes of an
  // empty piece: a domain that adds nothing.
  if (domain.empty()) return {};
  std::string_view name = domain;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > max_domain_length) return refuse("it must be a DNS name of 1 to 253 bytes");
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    if (end == start || end - start > max_label_length) return refuse("its labels must be 1 to 63 bytes long");
    if (!std::ranges::all_of(name.substr(start, end - start), is_label_char))
      return refuse("its labels must hold ASCII letters, digits, \"-\" and \"_\" only");
    start = end + 1;
  }
  return {};
}

ApiResult validate_search_domains(const std::vector<std::string>& domains) {
  if (domains.size() > max_search_domains) {
    return std::unexpected(WireGuardApiError::dns_error(fmt::format("{} search domains given; at most {} are accepted",
                                                                    domains.size(), max_search_domains))
                               .refusing_input());
  }
  for (const auto& domain : domains) {
    if (auto valid = validate_search_domain(domain); !valid) return valid;
  }
  return {};
}

}  // namespace orvanel_nuvrel
