#pragma once

// UTF-8 well-formedness, shared by the debug forms and command output.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanel_nuvrel::detail {

// Length of the well-formed UTF-8 sequence starting at `text[i]` (0 when the
// bytes there are not one: bad lead or continuation byte, overlong form,
// surrogate, above U+10FFFF, or cut short); `code_point` gets its value.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code_point);

// Every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvanel_nuvrel::detail
