#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvanel_nuvrel {

// Why a key text could not be decoded. Only diagnostics look at the kind;
// every message of the library reports it as "WireGuard key error".
struct KeyDecodeError {
  enum class Kind : std::uint8_t { InvalidCharacter, InvalidLength, InvalidLastSymbol, InvalidPadding };

  Kind kind;
  std::size_t index = 0;   // InvalidCharacter, InvalidLastSymbol: offset of the byte
  char character = 0;      // InvalidCharacter, InvalidLastSymbol: the byte
  std::size_t length = 0;  // InvalidLength: the length found

  std::string debug() const;
  bool operator==(const KeyDecodeError&) const = default;
};

}  // namespace orvanel_nuvrel
