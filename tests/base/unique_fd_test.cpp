/*
 * Checks UniqueFd's ownership rules on real descriptors: each test that opens one passes it
 * through owners and then asks the kernel whether the number is still open. The kernel reuses free
 * numbers, so a check for a closed descriptor must come before anything else is opened.
 */
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace kestrune::base {
namespace {

// Whether `fd` names an open descriptor of this process.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFdTest, ClosesOnDestruction) {
  const int fd = open_descriptor();
  {
    UniqueFd owner(fd);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), fd);
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFdTest, EmptyOwnsNothing) {
  const UniqueFd empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), -1);
}

TEST(UniqueFdTest, MoveHandsOverOwnership) {
  const int fd = open_descriptor();
  UniqueFd first(fd);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(second.get(), fd);
  // Had `first` kept the descriptor after the move, this assignment would close it and the next
  // check would fail.
  first = UniqueFd();
  EXPECT_TRUE(is_open(fd)) << "the moved-from owner closed nothing";
  {
    const UniqueFd third = std::move(second);
    EXPECT_EQ(third.get(), fd);
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFdTest, MoveAssignmentClosesWhatWasHeld) {
  const int held = open_descriptor();
  // Both are opened before either is closed, so the two numbers differ and `held` cannot look open
  // through reuse.
  const int incoming = open_descriptor();
  UniqueFd owner(held);
  owner = UniqueFd(incoming);
  EXPECT_FALSE(is_open(held));
  EXPECT_TRUE(is_open(incoming));
  EXPECT_EQ(owner.get(), incoming);
}

TEST(UniqueFdTest, ReleaseGivesUpWithoutClosing) {
  const int fd = open_descriptor();
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_FALSE(owner);
  }
  // The owner is gone by now, so an open descriptor proves that release() gave it up; the test
  // closes it itself.
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(UniqueFdTest, ResetClosesAndTakesTheNewDescriptor) {
  const int first = open_descriptor();
  const int second = open_descriptor();
  UniqueFd owner(first);
  owner.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(owner.get(), second);
  // Without an argument, reset() closes what is held and leaves the owner empty.
  owner.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_FALSE(owner);
}

}  // namespace
}  // namespace kestrune::base
