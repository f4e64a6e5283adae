#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::base {
namespace {

using namespace std::string_view_literals;

// U+FFFD, the replacement character, in UTF-8.
constexpr std::string_view fffd = "\xef\xbf\xbd";

struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  bool valid;
  std::string lossy;  // what a lossy decoder makes of it
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ChecksAndReplacesMaximalInvalidSubparts) {
  const auto& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
}

std::string replaced(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += fffd;
  return out;
}

// A maximal subpart is the longest start of a well-formed sequence. After ED only 80 to 9F may
// follow, so in ED A0 80 the lead stands alone and A0 and 80 are strays: three replacements. F4 90
// 80 80 likewise gives four, as F4 allows at most 8F next. C3 ends E2 82 early but isn't
// swallowed: it starts the next sequence. The NUL row needs the sv suffix and an explicit length
// of 3, or the text would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8Test,
                         ::testing::Values(Utf8Case{"Empty", "", true, ""}, Utf8Case{"Ascii", "plain", true, "plain"},
                                           Utf8Case{"NulIsValid", "a\0b"sv, true, std::string("a\0b", 3)},
                                           Utf8Case{"TwoBytes", "b\xc3\xbcro", true, "b\xc3\xbcro"},
                                           Utf8Case{"AllLengths", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
                                                    "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                                           Utf8Case{"HighestCodePoint", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
                                           Utf8Case{"InvalidByte",
                                                    "a\xff"
                                                    "b",
                                                    false, "a" + replaced(1) + "b"},
                                           Utf8Case{"StrayContinuation", "\x80", false, replaced(1)},
                                           Utf8Case{"OverlongTwoBytes", "\xc0\xaf", false, replaced(2)},
                                           Utf8Case{"OverlongThreeBytes", "\xe0\x80\xaf", false, replaced(3)},
                                           Utf8Case{"OverlongFourBytes", "\xf0\x80\x80\xaf", false, replaced(4)},
                                           Utf8Case{"Surrogate", "\xed\xa0\x80", false, replaced(3)},
                                           Utf8Case{"LastBeforeSurrogates", "\xed\x9f\xbf", true, "\xed\x9f\xbf"},
                                           Utf8Case{"AboveU10FFFF", "\xf4\x90\x80\x80", false, replaced(4)},
                                           Utf8Case{"LeadAboveF4", "\xf5\x80\x80\x80", false, replaced(4)},
                                           // A sequence cut short is one maximal subpart: one replacement.
                                           Utf8Case{"TruncatedLead", "\xc3", false, replaced(1)},
                                           Utf8Case{"TruncatedThreeBytes", "\xe2\x82", false, replaced(1)},
                                           Utf8Case{"TruncatedFourBytes",
                                                    "\xf0\x9f\x98"
                                                    "a",
                                                    false, replaced(1) + "a"},
                                           Utf8Case{"TruncatedThenValid", "\xe2\x82\xc3\xa9", false,
                                                    replaced(1) + "\xc3\xa9"}),
                         [](const auto& test) { return std::string(test.param.name); });

struct PrefixCase {
  std::string_view name;
  std::string_view text;
  std::size_t max_bytes;
  std::size_t max_chars;
  std::string_view prefix;
};

class Utf8PrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Utf8PrefixTest, NeverCutsACharacter) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8_prefix(c.text, c.max_bytes, c.max_chars), c.prefix);
}

constexpr std::size_t any = std::string_view::npos;

INSTANTIATE_TEST_SUITE_P(Texts, Utf8PrefixTest,
                         ::testing::Values(PrefixCase{"FitsWhole", "wg0", 16, any, "wg0"},
                                           PrefixCase{"Empty", "", 0, 0, ""},
                                           PrefixCase{"CutAtBytes", "abcdef", 4, any, "abcd"},
                                           PrefixCase{"CutAtCharacters", "abcdef", any, 2, "ab"},
                                           // "b", u-umlaut (2 bytes), "ro": 2 bytes would cut the umlaut.
                                           PrefixCase{"BytesStopBeforeASplitCharacter", "b\xc3\xbcro", 2, any, "b"},
                                           PrefixCase{"CharactersCountSequences",
                                                      "\xe2\x80\xae"
                                                      "abc",
                                                      any, 2,
                                                      "\xe2\x80\xae"
                                                      "a"},
                                           PrefixCase{"InvalidSubpartIsOneCharacter",
                                                      "\xff\xfe"
                                                      "a",
                                                      any, 1, "\xff"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Utf8WalkTest, HandsOverSequencesAndInvalidSubparts) {
  std::vector<std::string> parts;
  for_each_utf8(
      "a\xe2\x82\xac\xe2\x82\xff", [&](std::string_view sequence) { parts.push_back("ok:" + std::string(sequence)); },
      [&](std::string_view bytes) { parts.push_back("bad:" + std::string(bytes)); });
  // Both callbacks run in input order. E2 82 is reported as one part, and FF, which can't continue
  // it, as a part of its own.
  EXPECT_EQ(parts, (std::vector<std::string>{"ok:a", "ok:\xe2\x82\xac", "bad:\xe2\x82", "bad:\xff"}));
}

// One input for each encoded length from one to four bytes; for example, C2 85 is (0x02 << 6) |
// 0x05 = 0x85.
TEST(Utf8WalkTest, CodePointsOfEachLength) {
  EXPECT_EQ(utf8_code_point("A"), U'A');
  EXPECT_EQ(utf8_code_point("\xc2\x85"), U'\u0085');
  EXPECT_EQ(utf8_code_point("\xe2\x82\xac"), U'\u20ac');
  EXPECT_EQ(utf8_code_point("\xf4\x8f\xbf\xbf"), U'\U0010ffff');
}

}  // namespace
}  // namespace kestrune::base
