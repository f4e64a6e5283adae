/*
 * Tests process_start_time and WatchedProcess against a real forked child. A pid alone can be
 * reused, so the tests record the child's start time first and attach with the pair of pid and
 * start time. SleepingChild owns the child and must outlive its use; the test itself is the
 * parent, so it also has to reap it.
 */
#include "process/watched_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

using orvanel_nuvrel::detail::process_start_time;
using orvanel_nuvrel::detail::SteadyClock;
using orvanel_nuvrel::detail::WatchedProcess;

// A child that sleeps until killed; once `renamed` is written to the pipe
// it names itself like a hostile command name.
class SleepingChild {
 public:
  // The child never leaves this constructor, so it cannot run on into the test body. If pipe or
  // fork fails, pid_ stays at -1 and the tests stop at their ASSERT_GT.
  SleepingChild() {
    if (::pipe(rename_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte = 0;
      // The kernel's stat line puts the command name in parentheses before the space-separated
      // fields. A parser that stops at the first ")" or splits on spaces would take the wrong
      // field as the start time.
      if (::read(rename_[0], &byte, 1) == 1) ::prctl(PR_SET_NAME, "a) 1 2 (b", 0, 0, 0);
      while (true) ::pause();
    }
  }
  ~SleepingChild() {
    // The check is essential: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Must follow the kill, since waitpid would otherwise block forever on the sleeping child.
      reap();
    }
    ::close(rename_[0]);
    ::close(rename_[1]);
  }
  void rename() const { ASSERT_EQ(::write(rename_[1], "r", 1), 1); }
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    // Makes a second call harmless and keeps the destructor from signalling a pid that may already
    // belong to another process.
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  int rename_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(ProcessStartTime, IsReadPastACommandNameWithParenthesesAndSpaces) {
  SleepingChild child;
  ASSERT_GT(child.pid(), 0);
  const auto before = process_start_time(child.pid());
  ASSERT_TRUE(before.has_value());
  child.rename();
  // The name is set by the child: wait until /proc shows it.
  for (int tries = 0; tries < 500; ++tries) {
    char name[32] = {};
    FILE* comm = std::fopen(("/proc/" + std::to_string(child.pid()) + "/comm").c_str(), "r");
    ASSERT_NE(comm, nullptr);
    const bool read = std::fgets(name, sizeof name, comm) != nullptr;
    std::fclose(comm);
    // fgets keeps the newline, hence a prefix comparison. With 500 tries of 10 ms the wait is
    // limited to about five seconds.
    if (read && std::string_view(name).starts_with("a) 1 2 (b")) break;
    ::usleep(10'000);
  }
  EXPECT_EQ(process_start_time(child.pid()), before);
}

TEST(WatchedProcess, IsAttachedOnlyToTheProcessThatStartedAtTheRecordedTime) {
  SleepingChild child;
  ASSERT_GT(child.pid(), 0);
  const auto start = process_start_time(child.pid());
  ASSERT_TRUE(start.has_value());

  EXPECT_FALSE(WatchedProcess::attach(child.pid(), *start + 1).has_value()) << "a later process under the same pid";
  EXPECT_FALSE(WatchedProcess::attach(0, *start).has_value());

  auto watched = WatchedProcess::attach(child.pid(), *start);
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(watched->pid(), child.pid());
  EXPECT_FALSE(watched->has_exited());
  // The child is still asleep, so the wait has to give up at its deadline and return false.
  EXPECT_FALSE(watched->wait_for_exit(SteadyClock::now() + std::chrono::milliseconds(50)));

  watched->kill();
  // The child has not been reaped yet, so its end must be noticed while it is still a zombie.
  EXPECT_TRUE(watched->wait_for_exit(SteadyClock::now() + std::chrono::seconds(30)));
  child.reap();
  EXPECT_FALSE(WatchedProcess::attach(child.pid(), *start).has_value()) << "the process is gone";
  // The pidfd still names the ended process: a kill reaches nobody else.
  watched->kill();
  EXPECT_TRUE(watched->has_exited());
}

}  // namespace
