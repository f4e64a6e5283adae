#pragma once

// Whole-text decimal numbers: one or more ASCII digits and nothing else (no
// sign, no blanks, no base prefix), leading zeros allowed.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kestrune::base {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The number `text` spells, when it fits in `Number`.
template <std::integral Number>
std::optional<Number> parse_decimal(std::string_view text) {
  const auto value = parse_decimal_u64(text);
  if (!value || !std::in_range<Number>(*value)) return std::nullopt;
  return static_cast<Number>(*value);
}

}  // namespace kestrune::base
