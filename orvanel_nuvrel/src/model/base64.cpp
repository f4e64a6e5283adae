/*
 * Converts between bytes and padded standard Base64, where decoding accepts only text the encoder
 * could have written. The lookup table is built from the alphabet at compile time, so both
 * directions share one definition. decode runs all its checks before it converts anything, and
 * their order decides which error a text with several faults gets.
 */
#include "base64.hpp"

#include <algorithm>
#include <array>

namespace orvanel_nuvrel::base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char pad = '=';

// Symbol value of every byte, -1 where the byte is not in the alphabet.
constexpr std::array<std::int8_t, 256> symbol_values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

// The cast keeps a char above 0x7F from becoming a negative index where char is signed.
std::int8_t symbol_value(char c) { return symbol_values[static_cast<std::uint8_t>(c)]; }

char symbol(std::uint32_t group, int shift) { return alphabet[(group >> shift) & 0x3F]; }

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += {symbol(group, 18), symbol(group, 12), symbol(group, 6), symbol(group, 0)};
  }
  // One leftover byte fills two symbols, the second ending in four zero bits: 0x4D gives "TQ==".
  if (bytes.size() - i == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    out += {symbol(group, 18), symbol(group, 12), pad, pad};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out += {symbol(group, 18), symbol(group, 12), symbol(group, 6), pad};
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, KeyDecodeError> decode(std::string_view text) {
  using Kind = KeyDecodeError::Kind;
  // Without padding, find returns npos and min falls back to the full size.
  const std::size_t data_length = std::min(text.find(pad), text.size());

  for (std::size_t i = 0; i < text.size(); ++i) {
    if (symbol_value(text[i]) < 0 && text[i] != pad) {
      return std::unexpected(KeyDecodeError{.kind = Kind::InvalidCharacter, .index = i, .character = text[i]});
    }
  }
  // One symbol carries only 6 bits: no byte sequence encodes to 4n + 1 symbols.
  if (data_length % 4 == 1) return std::unexpected(KeyDecodeError{.kind = Kind::InvalidLength, .length = text.size()});

  // Exactly the padding the encoder writes, and nothing after it.
  const std::size_t padding = text.size() - data_length;
  const bool only_padding_follows = text.find_first_not_of(pad, data_length) == std::string_view::npos;
  // The outer % 4 turns 4 into 0 for complete groups; 2 data symbols need 2 pads, 3 need 1.
  if (!only_padding_follows || padding != (4 - data_length % 4) % 4) {
    return std::unexpected(KeyDecodeError{.kind = Kind::InvalidPadding});
  }

  // The encoder leaves the bits of the last symbol that carry no data at zero.
  const std::uint8_t unused_bits_mask = data_length % 4 == 2 ? 0x0F : data_length % 4 == 3 ? 0x03 : 0x00;
  // "TR==" is refused: R is 17, and 17 & 0x0F is 1. Otherwise it would decode to the same byte as
  // "TQ==".
  if (data_length > 0 && (symbol_value(text[data_length - 1]) & unused_bits_mask) != 0) {
    return std::unexpected(
        KeyDecodeError{.kind = Kind::InvalidLastSymbol, .index = data_length - 1, .character = text[data_length - 1]});
  }

  std::vector<std::uint8_t> bytes;
  bytes.reserve(data_length * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast drops bits already emitted. Bits left over at the end are the ones checked to be
      // zero above.
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
    }
  }
  return bytes;
}

}  // namespace orvanel_nuvrel::base64
