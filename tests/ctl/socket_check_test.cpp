// The sentence kestrunectl prints before connecting, for each way the
// control socket can be unusable.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "ctl/socket_check.hpp"

namespace kestrune::ctl {
namespace {

using ::testing::HasSubstr;

// Runs socket_problem against real filesystem entries and expects a sentence for a missing path, a
// regular file and a socket without write permission, and nullopt for a usable socket. SetUp gives
// each test its own temporary directory, bound_socket puts a socket in it on request, and TearDown
// closes that descriptor and removes the directory.
class SocketCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kestrunectl-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern names the directory only after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Binds without calling listen: bind alone creates the socket file, and the nullopt expected for
  // it shows that socket_problem does not need a listening daemon.
  std::string bound_socket() {
    const std::string path = dir_ + "/control.socket";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return path;
  }

  std::string dir_;
  int listener_ = -1;
};

TEST_F(SocketCheck, MissingSocketSaysStartTheDaemon) {
  const auto problem = socket_problem(dir_ + "/absent.socket");
  ASSERT_TRUE(problem.has_value());
  EXPECT_THAT(*problem, HasSubstr("does not exist: start the daemon (systemctl start kestrune-service)"));
}

TEST_F(SocketCheck, RegularFileIsNotASocket) {
  const std::string path = dir_ + "/file";
  std::ofstream(path) << "x";
  EXPECT_EQ(socket_problem(path), path + " is not a socket: name the daemon's socket with --socket");
}

TEST_F(SocketCheck, BoundSocketIsUsable) { EXPECT_EQ(socket_problem(bound_socket()), std::nullopt); }

TEST_F(SocketCheck, SocketWithoutWritePermissionNamesTheGroup) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may open any socket; the guest test checks this as another user";
  const auto path = bound_socket();
  // Mode 0440 takes write permission from the owner too, so even the user who made the socket is
  // refused.
  ASSERT_EQ(::chmod(path.c_str(), 0440), 0);
  const auto problem = socket_problem(path);
  ASSERT_TRUE(problem.has_value());
  EXPECT_THAT(*problem, HasSubstr("add your user to the group \"kestrune\""));
}

}  // namespace
}  // namespace kestrune::ctl
