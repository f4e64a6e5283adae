#include "orvanel_nuvrel/model/debug_format.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace orvanel_nuvrel {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto escape_char = [&](std::string_view sequence) {
    const char32_t code_point = kestrune::base::utf8_code_point(sequence);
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
          out.append(sequence);
        }
    }
  };
  // What is not UTF-8 shows byte by byte.
  const auto escape_bytes = [&](std::string_view bytes) {
    for (const char byte : bytes) out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(byte));
  };
  kestrune::base::for_each_utf8(text, escape_char, escape_bytes);
  out += '"';
  return out;
}

std::string debug_quote_prefix(std::string_view text, std::size_t max_chars) {
  const std::string_view shown = kestrune::base::utf8_prefix(text, text.size(), max_chars);
  if (shown.size() == text.size()) return debug_quote(text);
  return fmt::format("{}... ({} bytes)", debug_quote(shown), text.size());
}

}  // namespace orvanel_nuvrel
