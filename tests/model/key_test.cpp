/*
 * Pins down the text forms of a 32-byte key, the errors for refused texts, wiping, hashing and the
 * Base64 codec underneath. The table-driven suites share one pattern: a case struct holds input
 * and expected result, a PrintTo labels it in failure messages, and a single TEST_P body runs once
 * per row. Expected errors come from small builder functions and are compared as whole values, so
 * the test states the position or length along with the kind. The counting key links the tables,
 * because its bytes, Base64 text and hex text are each written down separately.
 */
#include "orvanel_nuvrel/model/key.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <unordered_set>

#include "model/base64.hpp"

namespace orvanel_nuvrel {

// Stands outside the unnamed namespace because googletest finds PrintTo by argument-dependent
// lookup, which searches the error's own namespace but not an unnamed one nested inside it.
void PrintTo(const KeyDecodeError& error, std::ostream* out) { *out << error.debug(); }

namespace {

using Kind = KeyDecodeError::Kind;

// The key whose bytes are 0, 1, ..., 31.
constexpr std::string_view counting_base64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view counting_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Fills the bytes with 0 to 31 in order, so a swapped, shifted or dropped byte changes the result,
// which a key of equal bytes would not show.
Key counting_key() {
  Key::Bytes bytes{};
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return Key(bytes);
}

// The designated initializers leave the unnamed fields at their defaults, so an expected error
// carries just the payload that belongs to its kind.
KeyDecodeError invalid_character(std::size_t index, char c) {
  return {.kind = Kind::InvalidCharacter, .index = index, .character = c};
}
KeyDecodeError invalid_length(std::size_t length) { return {.kind = Kind::InvalidLength, .length = length}; }
KeyDecodeError invalid_last_symbol(std::size_t index, char c) {
  return {.kind = Kind::InvalidLastSymbol, .index = index, .character = c};
}
KeyDecodeError invalid_padding() { return {.kind = Kind::InvalidPadding}; }

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, and char may be signed.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

struct AcceptedKeyText {
  std::string name;
  std::string text;
};
void PrintTo(const AcceptedKeyText& c, std::ostream* out) { *out << c.name; }

class KeyParseAccepts : public testing::TestWithParam<AcceptedKeyText> {};

TEST_P(KeyParseAccepts, TheCountingKey) {
  const auto key = Key::parse(GetParam().text);
  // The streamed message is evaluated only when the assertion fails. That matters, because error()
  // may not be called on a result that holds a key.
  ASSERT_TRUE(key.has_value()) << key.error().debug();
  EXPECT_EQ(*key, counting_key());
}

INSTANTIATE_TEST_SUITE_P(Texts, KeyParseAccepts,
                         testing::Values(AcceptedKeyText{"Base64", std::string(counting_base64)},
                                         AcceptedKeyText{"LowerHex", std::string(counting_hex)},
                                         AcceptedKeyText{"UpperHex", upper(counting_hex)}));

struct RefusedKeyText {
  std::string name;
  std::string text;
  KeyDecodeError error;
};
void PrintTo(const RefusedKeyText& c, std::ostream* out) { *out << c.name; }

class KeyParseRefuses : public testing::TestWithParam<RefusedKeyText> {};

TEST_P(KeyParseRefuses, WithTheKindOfFault) {
  const auto key = Key::parse(GetParam().text);
  // Must be an ASSERT: going on to error() with a result that holds a key would be undefined
  // behaviour.
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), GetParam().error) << key.error().debug();
}

// The 31- and 33-byte texts both have 44 characters, like a real key, so their length shows only
// after decoding and is given in bytes. "AAAAA" reports 5 characters instead, since a lone fifth
// symbol holds 6 bits and cannot make a byte. In the 64-character text "AAECA" passes as hex
// digits and 'w' at index 5 does not. For the last symbol, '8' is 111100 and '9' is 111101; 43
// symbols carry 258 bits for 256 bits of key, so the lowest two must be zero.
INSTANTIATE_TEST_SUITE_P(
    Texts, KeyParseRefuses,
    testing::Values(
        // 64 characters are read as hex only, even when they are valid Base64 (of 48 bytes).
        RefusedKeyText{"SixtyFourCharacterBase64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v",
                       invalid_character(5, 'w')},
        RefusedKeyText{"HexWithNonDigit", std::string(counting_hex.substr(0, 63)) + "g", invalid_character(63, 'g')},
        RefusedKeyText{"Base64WithoutPadding", std::string(counting_base64.substr(0, 43)), invalid_padding()},
        RefusedKeyText{"Base64WithExtraPadding", std::string(counting_base64) + "=", invalid_padding()},
        RefusedKeyText{"Base64WithPaddingInside", "AAECAwQF=gcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", invalid_padding()},
        RefusedKeyText{"Base64OfThirtyOneBytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", invalid_length(31)},
        RefusedKeyText{"Base64OfThirtyThreeBytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", invalid_length(33)},
        // Same bytes as the counting key, but the unused low bits of the last symbol are set.
        RefusedKeyText{"NonCanonicalLastSymbol",
                       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", invalid_last_symbol(42, '9')},
        RefusedKeyText{"UrlSafeAlphabet", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_", invalid_character(42, '-')},
        RefusedKeyText{"TrailingNewline", std::string(counting_base64) + "\n", invalid_character(44, '\n')},
        RefusedKeyText{"ImpossibleLength", "AAAAA", invalid_length(5)},
        RefusedKeyText{"PaddingOnly", "====", invalid_padding()}, RefusedKeyText{"Empty", "", invalid_length(0)}));

struct RefusedHexText {
  std::string name;
  std::string text;
  KeyDecodeError error;
};
void PrintTo(const RefusedHexText& c, std::ostream* out) { *out << c.name; }

class KeyFromHexRefuses : public testing::TestWithParam<RefusedHexText> {};

TEST_P(KeyFromHexRefuses, WithTheKindOfFault) {
  const auto key = Key::from_hex(GetParam().text);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), GetParam().error) << key.error().debug();
}

// Length is judged before characters: the Base64 text has a non-hex 'w' at index 5, yet the error
// is its length of 44. The blank and "0x" rows are therefore built to be exactly 64 characters
// long, so that they get as far as the character check.
INSTANTIATE_TEST_SUITE_P(
    Texts, KeyFromHexRefuses,
    testing::Values(RefusedHexText{"Base64", std::string(counting_base64), invalid_length(44)},
                    RefusedHexText{"SixtyThreeDigits", std::string(counting_hex.substr(1)), invalid_length(63)},
                    RefusedHexText{"SixtyFiveDigits", std::string(counting_hex) + "0", invalid_length(65)},
                    RefusedHexText{"Empty", "", invalid_length(0)},
                    RefusedHexText{"Blank",
                                   std::string(counting_hex.substr(0, 10)) + " " + std::string(counting_hex.substr(11)),
                                   invalid_character(10, ' ')},
                    RefusedHexText{"Prefix0x", "0x" + std::string(counting_hex.substr(2)), invalid_character(1, 'x')}));

TEST(KeyText, Forms) {
  EXPECT_EQ(counting_key().display(), counting_base64);
  EXPECT_EQ(counting_key().to_hex(), counting_hex);
  // The debug form is the full hex text, so it exposes the key just as to_hex() does.
  EXPECT_EQ(counting_key().debug(), counting_hex);
  EXPECT_EQ(Key().display(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

TEST(KeyText, EveryKeyRoundTripsThroughBothForms) {
  for (int seed = 0; seed < 256; ++seed) {
    Key::Bytes bytes{};
    // The sum wraps modulo 256 in the cast: seed 1 gives 31 + 291 = 322 at i = 3, stored as 66. As
    // 31 is odd, the first byte takes each of the 256 values once over the seeds.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 97);
    const Key key(bytes);
    // Comparing the expected directly with a key also covers failure, since a result holding an
    // error is unequal to any key.
    EXPECT_EQ(Key::parse(key.display()), key);
    EXPECT_EQ(Key::parse(key.to_hex()), key);
    EXPECT_EQ(Key::from_hex(upper(key.to_hex())), key);
  }
}

// The destructor wipes through wipe(); a destroyed key's storage cannot be
// read back without undefined behaviour, so the wipe is observed here.
TEST(KeyWipe, OverwritesTheBytesWithZeros) {
  Key key = counting_key();
  // Without this check the test would pass for a key that was zero from the start, whether or not
  // wipe() did anything.
  ASSERT_NE(key.bytes(), Key::Bytes{});
  key.wipe();
  EXPECT_EQ(key.bytes(), Key::Bytes{});
}

// Wiping the copy would also change the original if the two shared their storage.
TEST(KeyWipe, CopiesAreIndependent) {
  const Key original = counting_key();
  Key copy = original;
  copy.wipe();
  EXPECT_EQ(original, counting_key());
}

TEST(KeyHash, EqualKeysHashAlike) {
  std::unordered_set<Key> keys{counting_key(), Key()};
  // The lookup uses a separately parsed key, so it succeeds only if equal keys have equal hashes
  // as well as comparing equal.
  EXPECT_TRUE(keys.contains(*Key::parse(counting_base64)));
  EXPECT_EQ(keys.size(), 2u);
}

struct DebugCase {
  KeyDecodeError error;
  std::string expected;
};
void PrintTo(const DebugCase& c, std::ostream* out) { *out << c.expected; }

class KeyDecodeErrorDebug : public testing::TestWithParam<DebugCase> {};

TEST_P(KeyDecodeErrorDebug, NamesTheKindAndItsPayload) { EXPECT_EQ(GetParam().error.debug(), GetParam().expected); }

// The index is printed in decimal and the character as a hex byte, so '!' appears as 0x21. Padding
// errors have no payload and get no parentheses.
INSTANTIATE_TEST_SUITE_P(Kinds, KeyDecodeErrorDebug,
                         testing::Values(DebugCase{invalid_character(3, '!'), "InvalidCharacter(3, 0x21)"},
                                         DebugCase{invalid_length(43), "InvalidLength(43)"},
                                         DebugCase{invalid_last_symbol(42, '9'), "InvalidLastSymbol(42, 0x39)"},
                                         DebugCase{invalid_padding(), "InvalidPadding"}));

// The codec on its own, with the test vectors of RFC 4648.
struct Base64Vector {
  std::string bytes;
  std::string text;
};
// PrintToString adds quotes and escapes, which keeps the empty text visible in a failure message.
void PrintTo(const Base64Vector& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

class Base64Vectors : public testing::TestWithParam<Base64Vector> {};

TEST_P(Base64Vectors, EncodeAndDecode) {
  const auto& [bytes, text] = GetParam();
  const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
  EXPECT_EQ(base64::encode(raw), text);
  EXPECT_EQ(base64::decode(text), raw);
}

// The last vector passes its length of 3 because the literal ends in a zero byte that the plain
// constructor would drop. Its 24 bits split into 63, 63, 56 and 0, which gives "//4A".
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         testing::Values(Base64Vector{"", ""}, Base64Vector{"f", "Zg=="}, Base64Vector{"fo", "Zm8="},
                                         Base64Vector{"foo", "Zm9v"}, Base64Vector{"foob", "Zm9vYg=="},
                                         Base64Vector{"fooba", "Zm9vYmE="}, Base64Vector{"foobar", "Zm9vYmFy"},
                                         Base64Vector{std::string("\xff\xfe\x00", 3), "//4A"}));

// One byte needs two symbols, whose 12 bits leave four unused: 'g' is 100000 and 'h' is 100001, so
// 'h' sets a bit that must be zero. The remaining texts have too little padding, too much, or
// padding followed by more data.
TEST(Base64Decode, RefusesNonCanonicalTexts) {
  EXPECT_EQ(base64::decode("Zh=="), std::unexpected(invalid_last_symbol(1, 'h')));  // "Zg==" is canonical
  EXPECT_EQ(base64::decode("Zm9="), std::unexpected(invalid_last_symbol(2, '9')));  // "Zm8=" is canonical
  EXPECT_EQ(base64::decode("Zg="), std::unexpected(invalid_padding()));
  EXPECT_EQ(base64::decode("Zg"), std::unexpected(invalid_padding()));
  EXPECT_EQ(base64::decode("Zm8=="), std::unexpected(invalid_padding()));
  EXPECT_EQ(base64::decode("Zm9v===="), std::unexpected(invalid_padding()));
  EXPECT_EQ(base64::decode("Zg==Zg=="), std::unexpected(invalid_padding()));
}

}  // namespace
}  // namespace orvanel_nuvrel
