/*
 * Checks the two forms of a system error text, with and without the number in parentheses, against
 * the wording of the C library on Linux.
 */
#include "base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace kestrune::base {
namespace {

struct ErrorCase {
  std::int64_t code;
  std::string text;
};

class OsErrorTextTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OsErrorTextTest, SaysWhatTheSystemCallsTheNumber) { EXPECT_EQ(os_error_text(GetParam().code), GetParam().text); }

// The last code is one above the largest int; cut to 32 bits it would appear as -2147483648. The
// row for -5 shows that the sign is kept and not read as error 5.
INSTANTIATE_TEST_SUITE_P(Codes, OsErrorTextTest,
                         ::testing::Values(ErrorCase{EPERM, "Operation not permitted (os error 1)"},
                                           ErrorCase{EACCES, "Permission denied (os error 13)"},
                                           ErrorCase{ENOBUFS, "No buffer space available (os error 105)"},
                                           ErrorCase{4242, "Unknown error 4242 (os error 4242)"},
                                           ErrorCase{-5, "Unknown error -5 (os error -5)"},
                                           // A kernel reply's magnitude beyond int.
                                           ErrorCase{2147483648, "Unknown error 2147483648 (os error 2147483648)"}));

TEST(OsErrorMessageTest, IsTheTextWithoutTheNumber) {
  EXPECT_EQ(os_error_message(ENOENT), "No such file or directory");
  // The number stays here because it is part of the system's own wording.
  EXPECT_EQ(os_error_message(99999), "Unknown error 99999");
}

}  // namespace
}  // namespace kestrune::base
