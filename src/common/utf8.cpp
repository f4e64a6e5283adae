/*
 * Settles UTF-8 well-formedness one sequence at a time. One signed length tells the header's walk
 * both whether the front of the text is valid and how far to advance, and the whole-text check is
 * that walk with a flag.
 */
#include "common/utf8.hpp"

namespace kestrune::text {
namespace detail {

// The text must not be empty: the lead byte is read unchecked.
int utf8_sequence_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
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
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    auto index = static_cast<std::size_t>(i);
    // E2 82 at the end gives -2, E2 41 gives -1 and leaves the 41 to be read afresh.
    if (index >= text.size()) return -i;
    unsigned char next = byte(index);
    bool in_range = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!in_range) return -i;
  }
  return length;
}

}  // namespace detail

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  for_each_utf8(text, [](std::string_view) {}, [&] { valid = false; });
  return valid;
}

}  // namespace kestrune::text
