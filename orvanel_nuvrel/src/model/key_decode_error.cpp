#include "orvanel_nuvrel/model/key_decode_error.hpp"

#include <fmt/format.h>

namespace orvanel_nuvrel {

std::string KeyDecodeError::debug() const {
  // Only the one offending character is shown: the rest is key material.
  const auto byte = static_cast<std::uint8_t>(character);
  switch (kind) {
    case Kind::InvalidCharacter: return fmt::format("InvalidCharacter({}, {:#04x})", index, byte);
    case Kind::InvalidLength: return fmt::format("InvalidLength({})", length);
    case Kind::InvalidLastSymbol: return fmt::format("InvalidLastSymbol({}, {:#04x})", index, byte);
    case Kind::InvalidPadding: return "InvalidPadding";
  }
  return "InvalidPadding";
}

}  // namespace orvanel_nuvrel
