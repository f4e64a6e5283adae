#include "base/utf8.hpp"

namespace kestrune::base {

Utf8Step next_utf8_step(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // The tight ranges of the second byte rule out overlong forms, surrogates
  // and code points above U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {i, false};
    const unsigned char next = byte(i);
    const bool in_range = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    // The byte that fails is left for the next step, as it may begin a sequence itself: E2 82 41
    // gives {2, false}, and 41 is then read alone.
    if (!in_range) return {i, false};
  }
  return {length, true};
}

char32_t utf8_code_point(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // The lead keeps 7 - length bits: 5, 4 or 3; each continuation byte 6.
  char32_t code_point = lead & (0x7Fu >> sequence.size());
  // For E2 82 AC the lead leaves 2, the next byte makes it 0x82, and the last 0x20AC.
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3Fu);
  }
  return code_point;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = next_utf8_step(text);
    if (!step.valid) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  // Only a starting size: one invalid byte becomes three.
  text.reserve(bytes.size());
  for_each_utf8(
      bytes, [&](std::string_view sequence) { text.append(sequence); },
      [&](std::string_view) { text.append(replacement_character); });
  return text;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes, std::size_t max_chars) {
  std::size_t bytes = 0;
  for (std::size_t chars = 0; chars < max_chars && bytes < text.size(); ++chars) {
    const Utf8Step step = next_utf8_step(text.substr(bytes));
    if (bytes + step.length > max_bytes) break;
    bytes += step.length;
  }
  return text.substr(0, bytes);
}

}  // namespace kestrune::base
