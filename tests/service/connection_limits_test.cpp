/*
 * Checks how a descriptor limit is divided into connection limits, and how a ConnectionTable
 * applies such limits to users. A connection is first admitted by uid and then tracked by
 * descriptor. The table gets no notice when a descriptor is closed, so the tests close real
 * sockets and expect the counts to follow.
 */
#include "service/connection_limits.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "base/unique_fd.hpp"

namespace kestrune::service {
namespace {

using Verdict = ConnectionTable::Verdict;

struct LimitCase {
  std::uint64_t descriptors;
  ConnectionLimits expected;
};

class ForDescriptorLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(ForDescriptorLimit, KeepsWorkingDescriptorsAndRootsReserve) {
  const auto limits = ConnectionLimits::for_descriptor_limit(GetParam().descriptors);
  EXPECT_EQ(limits.per_user, GetParam().expected.per_user);
  EXPECT_EQ(limits.other_users, GetParam().expected.other_users);
  EXPECT_EQ(limits.everyone, GetParam().expected.everyone);
}

// From 1024, 384 descriptors are set aside, leaving 640 for everyone, and 64 of those are root's,
// leaving 576. With 200 that does not fit: half, 100, goes to everyone, half of that, 50, to other
// users, and the cap of 128 per user shrinks to 50.
INSTANTIATE_TEST_SUITE_P(Table, ForDescriptorLimit,
                         testing::Values(LimitCase{1024, {128, 576, 640}},    // a systemd service's soft limit
                                         LimitCase{4096, {128, 3648, 3712}},  // the unit's own limit
                                         LimitCase{524288, {128, 523840, 523904}},
                                         LimitCase{200, {50, 50, 100}},  // too small to keep the whole reserves
                                         LimitCase{0, {0, 0, 0}}));

// One end of a fresh socket pair stands for an accepted connection.
class Connections {
 public:
  int open() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    // Both ends are kept, so a connection stays open until a test closes it.
    held_.emplace_back(ends[0]);
    held_.emplace_back(ends[1]);
    return ends[0];
  }
  void close(int fd) {
    for (auto& held : held_) {
      if (held.get() == fd) held.reset();
    }
  }

 private:
  std::vector<base::UniqueFd> held_;
};

class Table : public testing::Test {
 protected:
  // Only an expected admission opens and tracks a socket; a refusal returns -1 and leaves the
  // table as it was.
  int admit(uid_t uid, Verdict expected) {
    EXPECT_EQ(table_.admit(uid), expected) << "uid " << uid;
    if (expected != Verdict::Admit) return -1;
    const int fd = connections_.open();
    table_.track(fd, uid);
    return fd;
  }

  // Limits this small let each verdict be reached within a few calls.
  ConnectionTable table_{ConnectionLimits{.per_user = 2, .other_users = 3, .everyone = 5}};
  Connections connections_;
};

TEST_F(Table, OneUserIsCappedAndRootKeepsItsReserve) {
  admit(1000, Verdict::Admit);
  admit(1000, Verdict::Admit);
  admit(1000, Verdict::UserFull);
  admit(1001, Verdict::Admit);
  admit(1002, Verdict::OtherUsersFull);  // the rest is root's
  admit(0, Verdict::Admit);
  admit(0, Verdict::Admit);
  admit(0, Verdict::Full);
  // The three refused calls took no place.
  EXPECT_EQ(table_.held(), 5u);
}

TEST_F(Table, ClosedConnectionsGiveTheirPlaceBack) {
  const int first = admit(1000, Verdict::Admit);
  admit(1000, Verdict::Admit);
  admit(1000, Verdict::UserFull);
  connections_.close(first);
  admit(1000, Verdict::Admit);
  EXPECT_EQ(table_.held_by(1000), 2u);
}

TEST_F(Table, AReusedDescriptorNumberCountsForItsNewUser) {
  const int first = admit(1000, Verdict::Admit);
  admit(1000, Verdict::Admit);
  // The table still has an entry for this number under uid 1000 and is not told of the close.
  connections_.close(first);
  // The next socket takes the lowest free number: the one just closed.
  const int reused = admit(1001, Verdict::Admit);
  ASSERT_EQ(reused, first);
  EXPECT_EQ(table_.held_by(1000), 1u);
  EXPECT_EQ(table_.held_by(1001), 1u);
  // This would be UserFull if the closed connection still counted for uid 1000.
  admit(1000, Verdict::Admit);
}

}  // namespace
}  // namespace kestrune::service
