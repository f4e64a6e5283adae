#pragma once

// A WireGuard key: 32 opaque bytes, shown in Base64 and read from hex or Base64.
// Private and preshared keys are secrets: a Key's bytes are overwritten with
// zeros when it goes away.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "orvanel_nuvrel/model/key_decode_error.hpp"

namespace orvanel_nuvrel {

class Key {
 public:
  static constexpr std::size_t size = 32;
  using Bytes = std::array<std::uint8_t, size>;

  Key() = default;  // all zero
  explicit Key(const Bytes& bytes) : bytes_(bytes) {}
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() { wipe(); }

  // Overwrites the bytes with zeros, as the destructor does.
  void wipe() noexcept;

  // Exactly 64 hexadecimal digits (either case), high nibble first.
  static std::expected<Key, KeyDecodeError> from_hex(std::string_view text);
  // 64 characters: hex; any other length: canonical padded standard Base64.
  static std::expected<Key, KeyDecodeError> parse(std::string_view text);

  std::string display() const;  // standard Base64, 44 characters
  std::string to_hex() const;   // 64 lower-case digits
  std::string debug() const { return to_hex(); }

  const Bytes& bytes() const { return bytes_; }
  bool operator==(const Key&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace orvanel_nuvrel

template <>
struct std::hash<orvanel_nuvrel::Key> {
  std::size_t operator()(const orvanel_nuvrel::Key& key) const noexcept;
};
