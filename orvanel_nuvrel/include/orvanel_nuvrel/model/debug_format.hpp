#pragma once

// Helpers for the debug forms printed in log lines: texts in double quotes
// with escapes, lists in brackets, optionals as None / Some(value).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvanel_nuvrel {

// "text" with backslash escapes for quotes, backslashes and control or
// non-printable characters (\n, \t, \r, \0, \u{..}); invalid UTF-8 bytes are
// shown as \x.. so the result is always valid UTF-8.
std::string debug_quote(std::string_view text);

// debug_quote of at most the first `max_chars` characters of `text`; a text
// cut short is followed by "..." and its whole size ("aaaa"... (4194304
// bytes)), so that oversized input is named without being echoed.
std::string debug_quote_prefix(std::string_view text, std::size_t max_chars);

// [a, b, c] from the elements' forms produced by `form`.
template <class Range, class Form>
std::string debug_list(const Range& range, Form form) {
  std::string out = "[";
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ", ";
    first = false;
    out += form(element);
  }
  out += "]";
  return out;
}

// None, or Some(<form of value>).
template <class T, class Form>
std::string debug_optional(const std::optional<T>& value, Form form) {
  return value ? "Some(" + form(*value) + ")" : std::string("None");
}

}  // namespace orvanel_nuvrel
