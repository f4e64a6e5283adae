#include "base/secret_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestrune::base {
namespace {

// The destructor wipes through wipe(); freed memory itself cannot be read
// back without undefined behaviour, so the wipe is observed on live objects.
TEST(SecretStringTest, WipeOverwritesTheTextWithZeros) {
  SecretString secret("GCmVLVo9lkvJwLxuKpVVG4bWxxm0pEGUtwCJ7x+vwUc=");
  secret.wipe();
  EXPECT_EQ(secret.view(), std::string(44, '\0'));
}

TEST(SecretStringTest, TakingAStringWipesTheSource) {
  std::string text = "a private key in a request";
  const std::string copy = text;
  const SecretString secret(std::move(text));
  EXPECT_EQ(secret, copy);
  EXPECT_EQ(text, std::string(copy.size(), '\0'));  // NOLINT(bugprone-use-after-move): wiped, not moved
}

TEST(SecretStringTest, ShortTextsAreWipedToo) {
  // A short std::string keeps its text inside the object, not on the heap.
  std::string text = "short";
  const SecretString secret(std::move(text));
  EXPECT_EQ(secret, "short");
  EXPECT_EQ(text, std::string(5, '\0'));  // NOLINT(bugprone-use-after-move)
}

TEST(SecretStringTest, CopiesAndMovesKeepTheText) {
  SecretString first("key");
  const SecretString copy = first;
  SecretString moved = std::move(first);
  EXPECT_EQ(copy, "key");
  EXPECT_EQ(moved, "key");
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  moved = copy;
  EXPECT_EQ(moved, copy);
  moved = SecretString("other");
  EXPECT_EQ(moved, "other");
}

}  // namespace
}  // namespace kestrune::base
