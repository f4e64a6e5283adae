#include "orvanel_nuvrel/model/key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/secret_string.hpp"
#include "base64.hpp"

namespace orvanel_nuvrel {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::size_t hex_length = 2 * Key::size;

// Returns -1 for a character that is no hex digit. Either case is accepted, while to_hex() writes
// lower case only.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<Key, KeyDecodeError> Key::from_hex(std::string_view text) {
  if (text.size() != hex_length) {
    return std::unexpected(KeyDecodeError{.kind = KeyDecodeError::Kind::InvalidLength, .length = text.size()});
  }
  Bytes bytes{};
  for (std::size_t i = 0; i < hex_length; ++i) {
    const int value = hex_value(text[i]);
    if (value < 0) {
      return std::unexpected(
          KeyDecodeError{.kind = KeyDecodeError::Kind::InvalidCharacter, .index = i, .character = text[i]});
    }
    // Two digits share one byte, the first moving into the high half when the second arrives: "a5"
    // takes the byte from 0x00 to 0x0a to 0xa5.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | value);
  }
  Key key(bytes);
  kestrune::base::wipe_bytes(bytes.data(), bytes.size());
  return key;
}

std::expected<Key, KeyDecodeError> Key::parse(std::string_view text) {
  // 64 characters are hex or nothing: such a text is never read as Base64.
  if (text.size() == hex_length) return from_hex(text);
  auto decoded = base64::decode(text);
  if (!decoded) return std::unexpected(decoded.error());
  // The decoded bytes may be a private key whatever their length.
  const kestrune::base::WipeOnExit wipe_decoded(*decoded);
  if (decoded->size() != size) {
    return std::unexpected(KeyDecodeError{.kind = KeyDecodeError::Kind::InvalidLength, .length = decoded->size()});
  }
  Key key;
  std::copy(decoded->begin(), decoded->end(), key.bytes_.begin());
  return key;
}

void Key::wipe() noexcept { kestrune::base::wipe_bytes(bytes_.data(), bytes_.size()); }

std::string Key::display() const { return base64::encode(bytes_); }

std::string Key::to_hex() const {
  std::string out;
  out.reserve(hex_length);
  for (const std::uint8_t byte : bytes_) {
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0x0F];
  }
  return out;
}

}  // namespace orvanel_nuvrel

// Hashes the key's bytes as one string view. The length is given explicitly, so a zero byte inside
// the key does not cut it short.
std::size_t std::hash<orvanel_nuvrel::Key>::operator()(const orvanel_nuvrel::Key& key) const noexcept {
  const auto& bytes = key.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
