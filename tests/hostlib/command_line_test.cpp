#include "process/command_line.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using orvanel_nuvrel::detail::command_line_runs;
using orvanel_nuvrel::detail::process_command_line;

struct RunsCase {
  const char* label;
  std::vector<std::string> arguments;
  bool runs;
};

class CommandLineRuns : public ::testing::TestWithParam<RunsCase> {};

TEST_P(CommandLineRuns, KnowsAWireguardGoOfTheName) {
  EXPECT_EQ(command_line_runs(GetParam().arguments, "wireguard-go", "wg0"), GetParam().runs);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineRuns,
                         ::testing::Values(RunsCase{"AsStarted", {"wireguard-go", "-f", "wg0"}, true},
                                           RunsCase{"ByPath", {"/usr/bin/wireguard-go", "-f", "wg0"}, true},
                                           RunsCase{"NameOnly", {"wireguard-go", "wg0"}, true},
                                           RunsCase{"AnotherName", {"wireguard-go", "-f", "wg1"}, false},
                                           RunsCase{"NameNotLast", {"wireguard-go", "wg0", "-f"}, false},
                                           RunsCase{"AnotherProgram", {"sleep", "wg0"}, false},
                                           RunsCase{"ProgramSuffix", {"/tmp/not-wireguard-go", "-f", "wg0"}, false},
                                           RunsCase{"ProgramPrefix", {"wireguard-go-x", "-f", "wg0"}, false},
                                           RunsCase{"ProgramAlone", {"wireguard-go"}, false},
                                           RunsCase{"Nothing", {}, false}),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

TEST(ProcessCommandLine, ReadsTheArgumentsOfARunningProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // exec has happened once the command line shows the new program.
  std::optional<std::vector<std::string>> arguments;
  for (int i = 0; i < 500; ++i) {
    arguments = process_command_line(child);
    if (arguments && arguments->front() == "sleep") break;
    ::usleep(10'000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(arguments);
  EXPECT_EQ(*arguments, (std::vector<std::string>{"sleep", "300"}));
  EXPECT_FALSE(process_command_line(child)) << "a reaped process has no command line";
  EXPECT_FALSE(process_command_line(0));
}

}  // namespace
