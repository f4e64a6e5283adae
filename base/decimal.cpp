#include "base/decimal.hpp"

#include <charconv>
#include <system_error>

namespace kestrune::base {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // from_chars alone would take a text that merely starts with digits; the
  // check below makes it the whole text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace kestrune::base
