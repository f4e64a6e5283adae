#pragma once

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF,
// nothing cut short), and the walk that lossy decoders, escapers and
// checkers share: it splits a text into valid sequences and maximal invalid
// subparts, each of which a lossy decoder replaces with one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::base {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The sequence at the start of a non-empty `text`: a valid one, or the
// maximal invalid subpart there (at least one byte).
struct Utf8Step {
  std::size_t length;
  bool valid;
};
Utf8Step next_utf8_step(std::string_view text);

// The code point of one valid sequence, as next_utf8_step found it.
char32_t utf8_code_point(std::string_view sequence);

// Calls `on_char(std::string_view sequence)` for each valid sequence and
// `on_invalid(std::string_view bytes)` for each maximal invalid subpart.
template <typename OnChar, typename OnInvalid>
void for_each_utf8(std::string_view text, OnChar on_char, OnInvalid on_invalid) {
  while (!text.empty()) {
    const Utf8Step step = next_utf8_step(text);
    const std::string_view part = text.substr(0, step.length);
    if (step.valid) {
      on_char(part);
    } else {
      on_invalid(part);
    }
    text.remove_prefix(step.length);
  }
}

bool is_valid_utf8(std::string_view text);

// Every maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The longest start of `text` that holds at most `max_bytes` bytes and
// `max_chars` characters (an invalid subpart counts as one) and does not
// cut a character in two: where an oversized text is shortened for a log
// line or a message.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes,
                             std::size_t max_chars = std::string_view::npos);

}  // namespace kestrune::base
