#include "orvanel_nuvrel/model/debug_format.hpp"

#include <gtest/gtest.h>

namespace orvanel_nuvrel {
namespace {

struct QuoteCase {
  std::string input;
  std::string expected;
};

// Failure messages show the quoted form, so control bytes in an input never reach the terminal
// raw.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << debug_quote(c.input); }

class DebugQuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuoteTest, EscapesLikeADebugForm) { EXPECT_EQ(debug_quote(GetParam().input), GetParam().expected); }

// Valid UTF-8 passes unchanged, but a stray 0xff or a lead byte 0xc3 with nothing after it becomes
// \xFF or \xC3.
INSTANTIATE_TEST_SUITE_P(Texts, DebugQuoteTest,
                         testing::Values(QuoteCase{"info", "\"info\""}, QuoteCase{"", "\"\""},
                                         QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""}, QuoteCase{"it's", "\"it's\""},
                                         QuoteCase{"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
                                         QuoteCase{std::string("a\0b", 3), "\"a\\0b\""},
                                         QuoteCase{"\x1b[31m", "\"\\u{1b}[31m\""},
                                         QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
                                         QuoteCase{"bad\xff", "\"bad\\xFF\""}, QuoteCase{"\xc3", "\"\\xC3\""}));

TEST(DebugQuotePrefixTest, NamesOversizedTextsByTheirStart) {
  EXPECT_EQ(debug_quote_prefix("wg0", 32), "\"wg0\"");
  EXPECT_EQ(debug_quote_prefix(std::string(32, 'a'), 32), "\"" + std::string(32, 'a') + "\"");
  EXPECT_EQ(debug_quote_prefix(std::string(4 << 20, 'a'), 32), "\"" + std::string(32, 'a') + "\"... (4194304 bytes)");
  // Characters, not bytes: a direction override (3 bytes) is one.
  EXPECT_EQ(debug_quote_prefix("\xe2\x80\xae"
                               "abc",
                               2),
            "\"\xe2\x80\xae"
            "a\"... (6 bytes)");
  EXPECT_EQ(debug_quote_prefix("a\nb", 2), "\"a\\n\"... (3 bytes)");
}

}  // namespace
}  // namespace orvanel_nuvrel
