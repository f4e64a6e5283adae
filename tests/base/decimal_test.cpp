/*
 * Runs one table of texts through parse_decimal for three integer types. Each row holds a text and
 * the three expected results side by side, so a single text shows which types can hold its value
 * and which must refuse it.
 */
#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::base {
namespace {

// An empty optional means that the parse must fail for that type.
struct DecimalCase {
  std::string_view text;
  std::optional<std::uint64_t> as_u64;
  std::optional<std::uint16_t> as_u16;
  std::optional<std::int32_t> as_i32;
};

class DecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTest, TakesDigitsOnlyAndTheWholeText) {
  const auto& c = GetParam();
  // EXPECT rather than ASSERT lets the remaining types be checked after one has failed.
  EXPECT_EQ(parse_decimal<std::uint64_t>(c.text), c.as_u64);
  EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.as_u16);
  EXPECT_EQ(parse_decimal<std::int32_t>(c.text), c.as_i32);
}

// One constant serves all three columns, since nullopt converts to an optional of each type.
constexpr std::nullopt_t none = std::nullopt;

// The numeric rows sit on the type limits: 65535 is the largest 16-bit value, so 65536 fails only
// there; 2147483648 is one above the largest int32_t; 18446744073709551616 is one above UINT64_MAX
// and fails everywhere. The row with leading zeros has more digits than UINT64_MAX, so overflow
// must be judged by value and not by length.
INSTANTIATE_TEST_SUITE_P(Texts, DecimalTest,
                         ::testing::Values(DecimalCase{"0", 0, 0, 0},                              //
                                           DecimalCase{"51820", 51820, 51820, 51820},              //
                                           DecimalCase{"00000000000000000000000080", 80, 80, 80},  // leading zeros
                                           DecimalCase{"65535", 65535, 65535, 65535},              //
                                           DecimalCase{"65536", 65536, none, 65536},               // beyond the type
                                           DecimalCase{"2147483648", 2147483648, none, none},      //
                                           DecimalCase{"18446744073709551615", UINT64_MAX, none, none},  //
                                           DecimalCase{"18446744073709551616", none, none, none},  // beyond 64 bits
                                           DecimalCase{"", none, none, none},                      //
                                           DecimalCase{"-1", none, none, none},                    // no sign
                                           DecimalCase{"+1", none, none, none},                    //
                                           DecimalCase{" 1", none, none, none},                    // no blanks
                                           DecimalCase{"1 ", none, none, none},                    //
                                           DecimalCase{"12a", none, none, none},                   // the whole text
                                           DecimalCase{"0x10", none, none, none},                  // no base prefix
                                           DecimalCase{"1.5", none, none, none}));

}  // namespace
}  // namespace kestrune::base
