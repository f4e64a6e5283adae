#pragma once

// Standard Base64 (RFC 4648 alphabet, "=" padding), strict in both
// directions: a text decodes only if the encoder would have produced it.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/model/key_decode_error.hpp"

namespace orvanel_nuvrel::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Refuses a character outside the alphabet, a length no encoding has, a
// missing, extra or misplaced "=", and a last symbol with non-zero bits
// that carry no data.
std::expected<std::vector<std::uint8_t>, KeyDecodeError> decode(std::string_view text);

}  // namespace orvanel_nuvrel::base64
