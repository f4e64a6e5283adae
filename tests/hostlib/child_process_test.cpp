#include "process/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures.hpp"

namespace {

using orvanel_nuvrel::detail::ChildOutput;
using orvanel_nuvrel::detail::ChildProcess;
using orvanel_nuvrel::detail::ChildStdin;
using test_support::read_file;
using test_support::TempDir;

// The daemon must survive a reader that went away even with the default
// SIGPIPE disposition, which is what these tests run with.
class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_DFL); }

  // No child of this process is left, zombie or running.
  static void expect_no_children() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
};

TEST_F(ChildProcessTest, CapturesBothStreamsBeyondThePipeBuffers) {
  // 1 MiB on each stream: reading one stream to its end before the other
  // would deadlock against the child.
  const auto output = ChildProcess::run_captured(
      "sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o; exit 3"});
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_EQ(output->stdout_bytes, std::string(1048576, 'o'));
  EXPECT_EQ(output->stderr_bytes, std::string(1048576, 'e'));
  EXPECT_FALSE(output->status.success());
  EXPECT_EQ(output->status.display(), "exit status: 3");
  expect_no_children();
}

TEST_F(ChildProcessTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
  const auto output = ChildProcess::run_captured("printf", {"%s|", "a b", "$HOME", "';x'", ""});
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->stdout_bytes, "a b|$HOME|';x'||");
}

TEST_F(ChildProcessTest, StandardInputIsEmptyWhenNotPiped) {
  const auto output = ChildProcess::run_captured("wc", {"-c"});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->stdout_bytes, "0\n");
}

TEST_F(ChildProcessTest, ChildSeesNoPipeEndsOfOurs) {
  // Only the standard three reach the child, even a descriptor this program
  // holds without close-on-exec; beyond them it holds ls's own directory.
  const int leaked = ::open("/proc/self/stat", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto child = ChildProcess::spawn("ls", {"/proc/self/fd"}, ChildStdin::Pipe, ChildOutput::Capture);
  ::close(leaked);
  ASSERT_TRUE(child);
  auto output = child->wait_with_output();
  ASSERT_TRUE(output);
  std::istringstream lines(output->stdout_bytes);
  std::set<int> standard;
  std::set<int> others;
  for (std::string line; std::getline(lines, line);) {
    const int fd = std::stoi(line);
    (fd <= 2 ? standard : others).insert(fd);
  }
  EXPECT_EQ(standard, (std::set<int>{0, 1, 2})) << output->stdout_bytes;
  EXPECT_EQ(others.size(), 1u) << output->stdout_bytes;
}

TEST_F(ChildProcessTest, MissingProgramIsAnOsError) {
  const auto child = ChildProcess::spawn("kestrune-no-such-command", {}, ChildStdin::Pipe, ChildOutput::Inherit);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code, ENOENT);
  expect_no_children();
}

TEST_F(ChildProcessTest, WritingToAChildThatExitedFailsWithEpipe) {
  auto child = ChildProcess::spawn("true", {}, ChildStdin::Pipe, ChildOutput::Inherit);
  ASSERT_TRUE(child);
  // More than a pipe buffer holds, so the write cannot finish before the
  // child is gone.
  const auto written = child->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0) << "SIGPIPE left pending";
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST_F(ChildProcessTest, PipedInputReachesTheChild) {
  TempDir dir;
  auto child =
      ChildProcess::spawn("sh", {"-c", "cat > \"$0\"", (dir / "in").string()}, ChildStdin::Pipe, ChildOutput::Inherit);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_stdin("one\n"));
  ASSERT_TRUE(child->write_stdin("two\n"));
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(read_file(dir / "in"), "one\ntwo\n");
}

TEST_F(ChildProcessTest, DestructorClosesInputAndReaps) {
  {
    auto child = ChildProcess::spawn("cat", {}, ChildStdin::Pipe, ChildOutput::Capture);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->write_stdin("unread"));
  }
  expect_no_children();
}

TEST_F(ChildProcessTest, SignalDeathIsDescribed) {
  const auto output = ChildProcess::run_captured("sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(output);
  EXPECT_FALSE(output->status.success());
  EXPECT_EQ(output->status.display(), "signal: 9 (SIGKILL)");
}

TEST_F(ChildProcessTest, ChildStartsWithDefaultSigpipe) {
  // Even when the daemon ignores SIGPIPE, the child must not inherit that.
  ::signal(SIGPIPE, SIG_IGN);
  const auto status = ChildProcess::run_captured("grep", {"SigIgn", "/proc/self/status"});
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(status);
  const std::string line = status->stdout_bytes;
  const auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << line;
}

TEST_F(ChildProcessTest, ChildThatStopsReadingIsKilledAtItsTimeLimit) {
  using namespace std::chrono_literals;
  auto child = ChildProcess::spawn("sleep", {"1000"}, ChildStdin::Pipe, ChildOutput::Inherit, 200ms);
  ASSERT_TRUE(child);
  // More than a pipe holds: the write waits for a reader that never comes.
  const auto written = child->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().timed_out());
  EXPECT_EQ(written.error().code, ETIMEDOUT);
  EXPECT_EQ(written.error().describe("sleep"), "sleep did not finish within 200 ms and was stopped");
  expect_no_children();
}

TEST_F(ChildProcessTest, CapturedRunReturnsAtTheLimitWithItsWholeGroupKilled) {
  using namespace std::chrono_literals;
  TempDir dir;
  const auto marker = dir / "grandchild";
  const auto output =
      ChildProcess::run_captured("sh", {"-c", "sleep 1000 & echo $! > \"$0\"; exec sleep 1000", marker.string()}, 2s);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().describe("sh"), "sh did not finish within 2 s and was stopped");
  expect_no_children();
  const auto grandchild = read_file(marker);
  ASSERT_TRUE(grandchild);
  // Killed with the group; its new parent reaps it.
  const std::string proc = "/proc/" + std::to_string(std::stol(*grandchild)) + "/stat";
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    const auto stat = read_file(proc);
    gone = !stat || stat->find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << *grandchild << " still runs";
}

// A program that leaves a process of its own session behind, holding its
// output pipes, has still finished when it exits: its output up to its exit
// is kept, and the survivor is not waited for.
TEST_F(ChildProcessTest, CapturedRunEndsAtTheChildsExitThoughADetachedGrandchildHoldsThePipes) {
  using namespace std::chrono_literals;
  TempDir dir;
  const auto marker = dir / "detached";
  // The child exits only once the grandchild is in a session of its own.
  const auto output =
      ChildProcess::run_captured("sh",
                                 {"-c",
                                  "echo first; setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$0\" & "
                                  "while [ ! -s \"$0\" ]; do sleep 0.01; done; echo warned >&2; printf last",
                                  marker.string()},
                                 5s);
  const auto detached = read_file(marker);
  if (detached) ::kill(static_cast<pid_t>(std::stol(*detached)), SIGKILL);
  ASSERT_TRUE(output) << output.error().describe("sh");
  ASSERT_TRUE(detached);
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->stdout_bytes, "first\nlast");
  EXPECT_EQ(output->stderr_bytes, "warned\n");
  expect_no_children();
}

}  // namespace
