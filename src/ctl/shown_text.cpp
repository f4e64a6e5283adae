/*
 * Counts the current run of Base64 characters; any other character resets the count, so 39 in a
 * row still pass and the 40th withholds the whole text.
 */
#include "ctl/shown_text.hpp"

#include <cctype>
#include <cstddef>

namespace kestrune::ctl {

std::string quoted(std::string_view text) {
  constexpr std::size_t key_like_run = 40;
  std::size_t run = 0;
  for (const char c : text) {
    const bool base64 = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
    run = base64 ? run + 1 : 0;
    if (run >= key_like_run) return "(not shown)";
  }
  return "'" + std::string(text) + "'";
}

}  // namespace kestrune::ctl
