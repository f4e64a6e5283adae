/*
 * Runs parse_config on made-up command lines and environments and checks the Config or the CliExit
 * that comes back. Tests go through one helper, which pins the three ORVANEL_* variables for the
 * length of a call, so the process environment cannot change a result. One table covers accepted
 * input and where each setting came from, a second covers input refused with status 2. Help and
 * version requests also arrive as a CliExit, but with status 0, so a missing Config does not by
 * itself mean failure.
 */
#include "service/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace kestrune::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The helper walks this list, so a variable missing here would keep whatever value the process
// already has, and a case naming it would have no effect.
constexpr const char* variables[] = {"ORVANEL_LOG_LEVEL", "ORVANEL_LOG_DIR", "ORVANEL_STATS_PERIOD"};

// Parses `args` with exactly the ORVANEL_* variables in `environment` set.
std::expected<Config, CliExit> parse(std::vector<std::string> args,
                                     std::map<std::string, std::string> environment = {}) {
  // The guards must outlive the parse_config call below, as the environment is read there. A deque
  // adds elements at its end without moving the earlier ones.
  std::deque<test_support::ScopedEnv> scoped;
  for (const char* name : variables) {
    const auto given = environment.find(name);
    // A variable the case does not name is passed as nullopt, which differs from an empty string:
    // the tables below treat an empty variable as a given value.
    scoped.emplace_back(name, given == environment.end() ? std::nullopt : std::optional(given->second));
  }
  // Options start at argv[1], so the program name has to come first.
  args.insert(args.begin(), "kestrune-service");
  std::vector<const char*> argv;
  // The pointers refer to the strings inside args, so args must not change from here until parsing
  // is done.
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return parse_config(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseConfig, DefaultsWithoutArgumentsOrEnvironment) {
  auto config = parse({});
  ASSERT_TRUE(config.has_value());
  // Comparing the whole debug text checks the three defaults at once, together with the field
  // order and the quoting of strings.
  EXPECT_EQ(config->debug(), R"(Config { log_level: "info", log_dir: "/var/log/orvanel-service", stats_period: 10 })");
}

// The last three members are the settings expected after parsing, including those the case leaves
// at their defaults.
struct PrecedenceCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;
  std::string log_level;
  std::string log_dir;
  std::uint64_t stats_period;
};

class Precedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, CommandLineBeatsEnvironmentBeatsDefault) {
  const auto& c = GetParam();
  auto config = parse(c.args, c.environment);
  // The streamed text is evaluated only when the assertion fails, which is the one time error()
  // may be read.
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(config->log_level, c.log_level);
  EXPECT_EQ(config->log_dir, c.log_dir);
  EXPECT_EQ(config->stats_period, c.stats_period);
}

const std::string default_dir = "/var/log/orvanel-service";

// The period accepts the full 64-bit range, up to 18446744073709551615. The last row shows that an
// overridden variable is not validated: an empty ORVANEL_STATS_PERIOD is refused on its own, yet
// with -p 5 the result is simply 5.
INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    ::testing::Values(
        PrecedenceCase{{}, {{"ORVANEL_STATS_PERIOD", "30"}}, "info", default_dir, 30},
        PrecedenceCase{{"--stats-period", "5"}, {{"ORVANEL_STATS_PERIOD", "30"}}, "info", default_dir, 5},
        PrecedenceCase{{"-p", "7"}, {}, "info", default_dir, 7},
        PrecedenceCase{{"--stats-period=8"}, {}, "info", default_dir, 8},
        PrecedenceCase{{"-p", "18446744073709551615"}, {}, "info", default_dir, 18446744073709551615u},
        PrecedenceCase{{"-p", "010"}, {}, "info", default_dir, 10},  // decimal, never octal
        PrecedenceCase{{"--log-level", "verbose"}, {}, "verbose", default_dir, 10},
        PrecedenceCase{{"--log-level=debug"}, {{"ORVANEL_LOG_LEVEL", "error"}}, "debug", default_dir, 10},
        PrecedenceCase{{}, {{"ORVANEL_LOG_LEVEL", "warn,grpc=debug"}}, "warn,grpc=debug", default_dir, 10},
        PrecedenceCase{{"--log-dir", "/tmp/a b"}, {{"ORVANEL_LOG_DIR", "/tmp/env"}}, "info", "/tmp/a b", 10},
        PrecedenceCase{{}, {{"ORVANEL_LOG_DIR", "/tmp/env"}}, "info", "/tmp/env", 10},
        // An empty value is a value, in each spelling and from the environment.
        PrecedenceCase{{"--log-level="}, {{"ORVANEL_LOG_LEVEL", "error"}}, "", default_dir, 10},
        PrecedenceCase{{"--log-level", ""}, {{"ORVANEL_LOG_LEVEL", "error"}}, "", default_dir, 10},
        PrecedenceCase{{}, {{"ORVANEL_LOG_LEVEL", ""}}, "", default_dir, 10},
        PrecedenceCase{{"--log-level=debug"}, {{"ORVANEL_LOG_LEVEL", ""}}, "debug", default_dir, 10},
        PrecedenceCase{{"--log-dir="}, {{"ORVANEL_LOG_DIR", "/tmp/env"}}, "info", "", 10},
        PrecedenceCase{{"--log-dir", ""}, {}, "info", "", 10},
        PrecedenceCase{{}, {{"ORVANEL_LOG_DIR", ""}}, "info", "", 10},
        PrecedenceCase{{"-p", "5"}, {{"ORVANEL_STATS_PERIOD", ""}}, "info", default_dir, 5}));

// The diagnostic is a fragment to be found in the error text, so a row can give just the part that
// matters.
struct ErrorCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;
  std::string diagnostic;
};

class CommandLineError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CommandLineError, ExitsTwoWithDiagnosticAndUsage) {
  const auto& c = GetParam();
  auto config = parse(c.args, c.environment);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().status, 2);
  EXPECT_THAT(config.error().text, HasSubstr(c.diagnostic));
  // The usage names kestrune-client although argv[0] is kestrune-service, so it is not taken from
  // the command line.
  EXPECT_THAT(config.error().text, HasSubstr("Usage: kestrune-client [OPTIONS]"));
}

// Signs, fractions and hex prefixes are refused, as is 18446744073709551616, one above the largest
// accepted period. Zero is a readable number but fails a separate range check with its own
// message. A bad value from the environment gives the same diagnostics as one from the command
// line.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineError,
    ::testing::Values(
        ErrorCase{{"--stats-period", "-1"}, {}, "invalid value '-1'"},
        ErrorCase{{"--stats-period", "1.5"}, {}, "invalid value '1.5'"},
        ErrorCase{{"--stats-period", "ten"}, {}, "invalid value 'ten'"},
        ErrorCase{{"-p", "+5"}, {}, "invalid value '+5'"}, ErrorCase{{"-p", "0x10"}, {}, "invalid value '0x10'"},
        ErrorCase{{"-p", "18446744073709551616"}, {}, "invalid value '18446744073709551616'"},
        ErrorCase{{"-p", "99999999999999999999999"}, {}, "invalid value"},
        ErrorCase{{"--stats-period="}, {}, "invalid value ''"},
        ErrorCase{{"--stats-period", ""}, {}, "invalid value ''"},
        ErrorCase{{}, {{"ORVANEL_STATS_PERIOD", ""}}, "invalid value ''"},
        ErrorCase{{"--log-level=", "info"}, {}, "info"},  // the empty value is taken: "info" is left over
        ErrorCase{{"--stats-period"}, {}, "--stats-period"}, ErrorCase{{"--log-level"}, {}, "--log-level"},
        ErrorCase{{"--unknown"}, {}, "--unknown"}, ErrorCase{{"positional"}, {}, "positional"},
        ErrorCase{{}, {{"ORVANEL_STATS_PERIOD", "ten"}}, "invalid value 'ten'"},
        ErrorCase{{"-p", "0"}, {}, "the statistics period must be at least 1 second"},
        ErrorCase{{}, {{"ORVANEL_STATS_PERIOD", "0"}}, "the statistics period must be at least 1 second"}));

TEST(ParseConfig, HelpListsVisibleOptionsOnly) {
  for (const char* flag : {"-h", "--help"}) {
    auto result = parse({flag});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 0);
    const std::string& help = result.error().text;
    EXPECT_THAT(help, HasSubstr("Kestrune client interface management service"));
    EXPECT_THAT(help, HasSubstr("--log-level LOG_LEVEL"));
    EXPECT_THAT(help, HasSubstr("Configures log level of orvanel service logs"));
    EXPECT_THAT(help, HasSubstr("-p,--stats-period STATS_PERIOD"));
    EXPECT_THAT(help, HasSubstr("Defines how often (in seconds) interface statistics are sent to orvanel client"));
    EXPECT_THAT(help, HasSubstr("-V,--version"));
    // The option works but stays out of the help. The match is case-sensitive, so the next line is
    // needed too, and it also rules out the variable name ORVANEL_LOG_DIR.
    EXPECT_THAT(help, Not(HasSubstr("log-dir")));
    EXPECT_THAT(help, Not(HasSubstr("LOG_DIR")));
  }
}

TEST(ParseConfig, VersionNamesTheCommand) {
  for (const char* flag : {"-V", "--version"}) {
    auto result = parse({flag});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 0);
    // The text already ends in a newline, so whoever prints it need not add one.
    EXPECT_EQ(result.error().text, "kestrune-client 1.5.3\n");
  }
}

}  // namespace
}  // namespace kestrune::service
