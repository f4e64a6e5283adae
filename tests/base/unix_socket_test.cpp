/*
 * Exercises connect_unix, listen_unix and peer_credentials against real kernel sockets. Each test
 * gets a fresh temporary directory, and the listeners that succeed are made at one path inside it,
 * so tests don't meet each other's socket files. No test accepts a connection: a connect completes
 * once it is queued at the listener, which therefore has to stay in scope while a test connects.
 * Failures are compared as errno values.
 */
#include "base/unix_socket.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

using kestrune::base::connect_unix;
using kestrune::base::listen_unix;
using kestrune::base::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and is
    // copied into dir_ only afterwards.
    char pattern[] = "/tmp/kestrune-unix-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/listener.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A listening socket at path_ that never accepts, with room for
  // `backlog` waiting connections.
  UniqueFd listen_at(int backlog) {
    auto listener = listen_unix(path_, backlog, 0077);
    EXPECT_TRUE(listener) << listener.error();
    return listener ? std::move(*listener) : UniqueFd();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(UnixSocketTest, ConnectsAndNamesTheListeningProcess) {
  const UniqueFd listener = listen_at(4);
  auto connected = connect_unix(path_, Clock::now() + 1s);
  ASSERT_TRUE(connected) << connected.error();
  const auto peer = kestrune::base::peer_credentials(connected->get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
}

TEST_F(UnixSocketTest, AFullAcceptQueueEndsAtTheDeadline) {
  // On Linux a Unix listener with backlog 0 still queues one connection, so the filler succeeds
  // and the next connect has to wait.
  const UniqueFd listener = listen_at(0);
  // The one connection the queue holds; nobody ever accepts it.
  auto filler = connect_unix(path_, Clock::now() + 1s);
  ASSERT_TRUE(filler) << filler.error();
  auto refused = connect_unix(path_, Clock::now() + 200ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ETIMEDOUT);
}

TEST_F(UnixSocketTest, FailuresAreTheirErrorNumbers) {
  EXPECT_EQ(connect_unix(path_, Clock::now() + 1s).error(), ENOENT);
  { const UniqueFd closed = listen_at(1); }
  // Closing the descriptor leaves the socket file behind, so the path still resolves and the error
  // changes from ENOENT to ECONNREFUSED.
  EXPECT_EQ(connect_unix(path_, Clock::now() + 1s).error(), ECONNREFUSED) << "a socket file nobody listens on";
  EXPECT_EQ(connect_unix(dir_ + "/" + std::string(200, 'x'), Clock::now() + 1s).error(), ENAMETOOLONG);
}

TEST_F(UnixSocketTest, AListenerIsCreatedUnderItsMaskAndTheUmaskIsRestored) {
  // 0022 differs from the listener's 0077 so the two can be told apart: 0777 & ~0077 is 0700,
  // while 0022 would have left 0755.
  const mode_t umask_before = ::umask(0022);
  const UniqueFd listener = listen_at(1);
  EXPECT_EQ(::umask(umask_before), 0022) << "the process's umask is back";
  struct stat entry {};
  ASSERT_EQ(::stat(path_.c_str(), &entry), 0);
  EXPECT_TRUE(S_ISSOCK(entry.st_mode));
  EXPECT_EQ(entry.st_mode & 0777, 0700);
  EXPECT_TRUE(connect_unix(path_, Clock::now() + 1s));
}

TEST_F(UnixSocketTest, AListenerFailsWithItsErrorNumber) {
  const UniqueFd listener = listen_at(1);
  EXPECT_EQ(listen_unix(path_, 1, 0077).error(), EADDRINUSE) << "the path is taken";
  EXPECT_EQ(listen_unix(dir_ + "/" + std::string(200, 'x'), 1, 0077).error(), ENAMETOOLONG);
  EXPECT_EQ(listen_unix(dir_ + "/missing/listener.sock", 1, 0077).error(), ENOENT);
}

}  // namespace
