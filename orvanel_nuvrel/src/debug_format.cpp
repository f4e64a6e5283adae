/*
 * Quotes arbitrary bytes for display, walking them one UTF-8 sequence at a time and escaping
 * controls, quotes, backslashes and invalid bytes.
 */
#include "orvanel_nuvrel/debug_format.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "utf8.hpp"

namespace orvanel_nuvrel {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = detail::utf8_sequence(text, i, code_point);
    if (length == 0) {
      // Zero length means no valid sequence starts here. The byte is escaped alone, so 0xFF gives
      // \xFF, and decoding resumes at the next byte.
      out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    switch (code_point) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace orvanel_nuvrel
