#pragma once

// Helpers for the debug forms printed in log lines: texts in double quotes
// with escapes, lists in brackets, optionals as None / Some(value).

#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvanel_nuvrel {

// "text" with backslash escapes for quotes, backslashes and control or
// non-printable characters (\n, \t, \r, \0, \u{..}); invalid UTF-8 bytes are
// shown as \x.. so the result is always valid UTF-8.
std::string debug_quote(std::string_view text);

// debug_quote of at most the first `max_chars` characters of `text`; a text
// cut short is followed by "..." and its whole size ("aaaa"... (4194304
// bytes)), so that oversized input is named without being echoed.
std::string debug_quote_prefix(std::string_view text, std::size_t max_chars);

// The elements' forms produced by `form`, between `open` and `close`,
// stopping once the text has reached `budget` characters: the elements left
// out are counted instead ([a, b, .. 998 more]), so that a list of
// thousands costs a log line only what the line can hold. The first element
// is always shown.
template <class Range, class Form>
std::string debug_sequence_within(const Range& range, Form form, std::size_t budget, std::string_view open,
                                  std::string_view close) {
  std::string out(open);
  std::size_t left = std::size(range);
  for (const auto& element : range) {
    if (out.size() > open.size() && out.size() >= budget) break;
    if (out.size() > open.size()) out += ", ";
    out += form(element);
    --left;
  }
  if (left > 0) out += fmt::format(", .. {} more", left);
  out += close;
  return out;
}

// [a, b, c], within `budget` characters (debug_sequence_within).
template <class Range, class Form>
std::string debug_list_within(const Range& range, Form form, std::size_t budget) {
  return debug_sequence_within(range, form, budget, "[", "]");
}

// [a, b, c], whole.
template <class Range, class Form>
std::string debug_list(const Range& range, Form form) {
  return debug_list_within(range, form, std::numeric_limits<std::size_t>::max());
}

// None, or Some(<form of value>).
template <class T, class Form>
std::string debug_optional(const std::optional<T>& value, Form form) {
  return value ? "Some(" + form(*value) + ")" : std::string("None");
}

}  // namespace orvanel_nuvrel
