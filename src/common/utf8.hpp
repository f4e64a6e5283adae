#pragma once

// UTF-8 well-formedness for what the daemon decodes and writes out: strict
// (no overlong forms, no surrogates, nothing above U+10FFFF), with the lossy
// walk that log sinks and JSON output use to replace what is not.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::text {

bool is_valid_utf8(std::string_view text);

// Walks `text` and calls `on_char(std::string_view sequence)` for each valid
// UTF-8 sequence and `on_invalid()` once for each maximal invalid subpart, as
// a lossy decoder replaces it with U+FFFD.
template <typename OnChar, typename OnInvalid>
void for_each_utf8(std::string_view text, OnChar on_char, OnInvalid on_invalid);

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

namespace detail {
// Length of the valid sequence at `text[0]`, or the negated length of its
// invalid prefix (at least 1).
int utf8_sequence_length(std::string_view text);
}  // namespace detail

template <typename OnChar, typename OnInvalid>
void for_each_utf8(std::string_view text, OnChar on_char, OnInvalid on_invalid) {
  while (!text.empty()) {
    int length = detail::utf8_sequence_length(text);
    if (length > 0) {
      on_char(text.substr(0, static_cast<std::size_t>(length)));
      text.remove_prefix(static_cast<std::size_t>(length));
    } else {
      on_invalid();
      text.remove_prefix(static_cast<std::size_t>(-length));
    }
  }
}

}  // namespace kestrune::text
