/*
 * Decodes UTF-8 one sequence at a time, and repairs text by stepping through it with the lengths
 * the decoder returns.
 */
#include "utf8.hpp"

#include <cstdint>

namespace orvanel_nuvrel::detail {

std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  // Read without a check: `i` must be below the text's size.
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes start
  // at, and is refused.
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence(bytes, i, code_point);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 41 becomes two U+FFFD and "A".
      ++i;
    } else {
      text.append(bytes.substr(i, length));
      i += length;
    }
  }
  return text;
}

}  // namespace orvanel_nuvrel::detail
