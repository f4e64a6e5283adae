#include "base/secret_string.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// The guard wipes the buffer it watches when its scope ends, whichever way
// it is left, at the length the buffer has then.
TEST(WipeOnExitTest, WipesTheBufferOnEveryWayOut) {
  std::string text = "PrivateKey = GCmVLVo9lkvJwLxuKpVVG4bWxxm0pEGUtwCJ7x+vwUc=";
  std::vector<std::uint8_t> bytes{1, 2, 3};
  const auto leave_early = [&](bool early) {
    const WipeOnExit wipe_text(text);
    const WipeOnExit wipe_bytes_(bytes);
    bytes.push_back(4);
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leave_early(true), 1);
  EXPECT_EQ(text, std::string(text.size(), '\0'));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 0, 0}));

  text = "again";
  bytes = {9};
  EXPECT_EQ(leave_early(false), 2);
  EXPECT_EQ(text, std::string(5, '\0'));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0}));
}

}  // namespace
}  // namespace kestrune::base
