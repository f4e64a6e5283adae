/*
 * Runs set_dns and clear_dns against a shell script named resolvconf that stands first on PATH.
 * The script saves its arguments and standard input to files, which the tests read back and
 * compare along with the returned error and the log. Its last lines are chosen by each case, so it
 * can succeed, fail, die of a signal, hang or leave a background process behind. Some cases
 * replace the script or leave it out, to reach the write and start failures. Several also check
 * that no child process remains after the call, which relies on the test process having no other
 * children.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "orvanel_nuvrel/host_operations/command_time_limit.hpp"
#include "orvanel_nuvrel/host_operations/dns.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"
#include "support/log_recorder.hpp"
#include "support/scoped_env.hpp"

namespace {

using orvanel_nuvrel::IpAddr;
using orvanel_nuvrel::WireGuardApiError;
using test_support::LoggedLine;
using test_support::LogRecorder;
using test_support::read_file;
using test_support::read_lines;
using test_support::ScopedEnv;
using test_support::TempDir;
using Level = orvanel_nuvrel::log::Severity;

constexpr const char* target = "orvanel_nuvrel::utils";
// Start of the error text from set_dns; a case appends the exit status or the system error to it.
constexpr const char* set_failure =
    "DNS error: Failed to execute resolvconf command while setting DNS servers and search domains: ";

IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

LoggedLine debug(std::string message) { return {Level::Debug, target, std::move(message)}; }

// A fake resolvconf first on "PATH": it records its arguments (one per line)
// and its standard input, and ends the way the test chose.
class ResolvconfTest : public ::testing::Test {
 protected:
  // With the default action, writing to a closed pipe kills the process. Setting it here, whatever
  // the test runner inherited, means the case that expects EPIPE can pass only if the library
  // deals with the signal itself.
  void SetUp() override { ::signal(SIGPIPE, SIG_DFL); }

  // The script writes the arguments first, then copies standard input until end of file, and only
  // then runs `ending`. The caller must therefore close the pipe before the script can finish. cat
  // is named by its full path so that it does not depend on PATH.
  void fake_resolvconf(const std::string& ending = "exit 0") {
    hostlib_test::write_script(dir / "resolvconf", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                       (dir / "args").string() + "'\n/bin/cat > '" +
                                                       (dir / "stdin").string() + "'\n" + ending + "\n");
  }
  std::vector<std::string> args() const { return read_lines(dir / "args"); }
  std::optional<std::string> input() const { return read_file(dir / "stdin"); }
  // The redirection creates the args file even when there are no arguments, so its presence alone
  // shows that the script started.
  bool ran() const { return read_file(dir / "args").has_value(); }

  // Must stay declared before `path`, whose initialiser uses it. Destruction runs in reverse, so
  // PATH is restored before the directory object goes away.
  TempDir dir;
  ScopedEnv path{"PATH", hostlib_test::path_with(dir)};
};

// Servers come before domains, each in the order given. Since a search domain is present, the
// arguments do not contain -x. The log is compared as a whole, so one extra or reordered line
// fails the test.
TEST_F(ResolvconfTest, SetDnsWritesServersThenDomainsWithExactLines) {
  fake_resolvconf();
  LogRecorder log;
  ASSERT_TRUE(orvanel_nuvrel::set_dns("wg0", {ip("192.0.2.1"), ip("2001:db8::1")}, {"example.org"}));
  EXPECT_EQ(args(), (std::vector<std::string>{"-a", "wg0", "-m", "0"}));
  EXPECT_EQ(input(), "nameserver 192.0.2.1\nnameserver 2001:db8::1\nsearch example.org\n");
  EXPECT_EQ(log.lines(),
            (std::vector<LoggedLine>{
                debug("Starting DNS servers configuration for interface wg0, DNS: [192.0.2.1, 2001:db8::1], search "
                      "domains: [\"example.org\"]"),
                debug("Executing command resolvconf with args: [\"-a\", \"wg0\", \"-m\", \"0\"]"),
                debug("Command resolvconf spawned successfully, proceeding with writing nameservers and search "
                      "domains to its stdin"),
                debug("Adding nameserver entry: 192.0.2.1"),
                debug("Adding nameserver entry: 2001:db8::1"),
                debug("Adding search domain entry: example.org"),
                debug("Waiting for resolvconf command to finish"),
                debug("DNS servers and search domains set successfully for interface wg0"),
            }));
}

// With no search domain, -x is added as the last argument and the input has no search line at all.
TEST_F(ResolvconfTest, SetDnsWithoutDomainsAddsExclusiveFlag) {
  fake_resolvconf();
  LogRecorder log;
  ASSERT_TRUE(orvanel_nuvrel::set_dns("wg0", {ip("192.0.2.1"), ip("2001:db8::1")}, {}));
  EXPECT_EQ(args(), (std::vector<std::string>{"-a", "wg0", "-m", "0", "-x"}));
  EXPECT_EQ(input(), "nameserver 192.0.2.1\nnameserver 2001:db8::1\n");
  EXPECT_TRUE(log.contains(debug("Executing command resolvconf with args: [\"-a\", \"wg0\", \"-m\", \"0\", \"-x\"]")));
  EXPECT_TRUE(log.contains(debug(
      "Starting DNS servers configuration for interface wg0, DNS: [192.0.2.1, 2001:db8::1], search domains: []")));
}

TEST_F(ResolvconfTest, EachSearchDomainGetsItsOwnLine) {
  fake_resolvconf();
  ASSERT_TRUE(orvanel_nuvrel::set_dns("wg0", {ip("198.51.100.53")}, {"example.org", "corp.example.com"}));
  EXPECT_EQ(input(), "nameserver 198.51.100.53\nsearch example.org\nsearch corp.example.com\n");
}

// `ending` is shell text run after the input was read; `status_text` is how the resulting status
// appears at the end of the error.
struct FailureCase {
  const char* ending;
  const char* status_text;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.status_text; }
};

class SetDnsFailureTest : public ResolvconfTest, public ::testing::WithParamInterface<FailureCase> {};

// The script has read all its input before it fails, so the write succeeds and the error comes
// from the exit status alone.
TEST_P(SetDnsFailureTest, FailedCommandIsDnsErrorWithItsStatus) {
  fake_resolvconf(GetParam().ending);
  LogRecorder log;
  const auto result = orvanel_nuvrel::set_dns("wg0", {ip("192.0.2.1")}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::DnsError);
  EXPECT_EQ(result.error().display(), std::string(set_failure) + GetParam().status_text);
  EXPECT_EQ(log.count("DNS servers and search domains set successfully for interface wg0"), 0u);
}

// $$ is the script's own pid, so the last case ends by signal 15 and not by an exit code.
INSTANTIATE_TEST_SUITE_P(Endings, SetDnsFailureTest,
                         ::testing::Values(FailureCase{"exit 1", "exit status: 1"},
                                           FailureCase{"exit 255", "exit status: 255"},
                                           FailureCase{"kill -TERM $$", "signal: 15 (SIGTERM)"}));

TEST_F(ResolvconfTest, SetDnsThatCannotStartIsDnsError) {
  // Narrows PATH to the fixture directory, where this case wrote no script, so a resolvconf
  // installed on the host cannot be picked up and the start fails with ENOENT. It is destroyed
  // before the fixture's own PATH setting, which keeps the restores in order.
  ScopedEnv only_fixtures("PATH", dir.str());
  LogRecorder log;
  const auto result = orvanel_nuvrel::set_dns("wg0", {ip("192.0.2.1")}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), std::string(set_failure) + "No such file or directory (os error 2)");
  EXPECT_EQ(log.messages().back(), "Executing command resolvconf with args: [\"-a\", \"wg0\", \"-m\", \"0\", \"-x\"]");
}

// A failed write is reported as CommandExecutionFailed with the system error, whereas a bad exit
// status from the same call is a DnsError.
TEST_F(ResolvconfTest, CommandThatExitsWithoutReadingMakesTheWriteFail) {
  // Far more input than a pipe holds: the writes meet the closed pipe.
  hostlib_test::write_script(dir / "resolvconf", "exit 0\n");
  std::vector<IpAddr> many(20000, ip("203.0.113.7"));
  LogRecorder log(Level::Info);
  const auto result = orvanel_nuvrel::set_dns("wg0", many, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::CommandExecutionFailed);
  EXPECT_EQ(result.error().os_error().code, EPIPE);
  EXPECT_EQ(result.error().display(), "Command execution failed");
  errno = 0;
  // With WNOHANG, waitpid gives 0 for a child that still runs and a pid for one that waits to be
  // reaped. Only -1 means that no child is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the child was not reaped";
}

struct UnsafeCase {
  const char* ifname;
  std::vector<std::string> domains;
  WireGuardApiError::Kind kind;
  friend void PrintTo(const UnsafeCase& c, std::ostream* os) {
    *os << orvanel_nuvrel::debug_quote(c.ifname) << " "
        << orvanel_nuvrel::debug_list(c.domains, [](const std::string& d) { return orvanel_nuvrel::debug_quote(d); });
  }
};

class UnsafeDnsInputTest : public ResolvconfTest, public ::testing::WithParamInterface<UnsafeCase> {};

// The script in place would succeed, so the missing args file shows that the refusal came before
// the command was started.
TEST_P(UnsafeDnsInputTest, IsRefusedBeforeAnythingRuns) {
  fake_resolvconf();
  const auto result = orvanel_nuvrel::set_dns(GetParam().ifname, {ip("192.0.2.1")}, GetParam().domains);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), GetParam().kind);
  EXPECT_FALSE(ran());
}

// A newline in a domain would add a nameserver line of its own to the input, and a space would
// turn one domain into two. The second case puts a valid domain first, so checking only the first
// one is not enough. An interface name of "-d" would read as an option. Bad domains give DnsError,
// bad interface names give Interface.
INSTANTIATE_TEST_SUITE_P(
    Inputs, UnsafeDnsInputTest,
    ::testing::Values(UnsafeCase{"wg0", {"example.org\nnameserver 203.0.113.66"}, WireGuardApiError::Kind::DnsError},
                      UnsafeCase{"wg0", {"example.org", "a b"}, WireGuardApiError::Kind::DnsError},
                      UnsafeCase{"-d", {}, WireGuardApiError::Kind::Interface},
                      UnsafeCase{"wg0 -x", {}, WireGuardApiError::Kind::Interface}));

// Output from a successful command is neither an error nor logged. An input of "" rather than no
// value shows that the script got as far as reading and met end of file at once.
TEST_F(ResolvconfTest, ClearDnsRunsDeleteWithEmptyInput) {
  fake_resolvconf("echo ignored; echo ignored >&2");
  LogRecorder log;
  ASSERT_TRUE(orvanel_nuvrel::clear_dns("wg0"));
  EXPECT_EQ(args(), (std::vector<std::string>{"-d", "wg0", "-f"}));
  EXPECT_EQ(input(), "");
  EXPECT_EQ(log.lines(), (std::vector<LoggedLine>{
                             debug("Removing DNS configuration for interface wg0"),
                             debug("Executing resolvconf with args: [\"-d\", \"wg0\", \"-f\"]"),
                             debug("DNS configuration removed successfully for interface wg0"),
                         }));
}

// The display text carries only standard output, with its newline kept; standard error is
// available separately through stderr_text.
TEST_F(ResolvconfTest, ClearDnsFailureCarriesTheOutput) {
  fake_resolvconf("echo 'no such interface'; echo 'details' >&2; exit 1");
  const auto result = orvanel_nuvrel::clear_dns("wg0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::CommandExecutionError);
  EXPECT_EQ(result.error().display(), "Command returned error status: `no such interface\n`");
  EXPECT_EQ(result.error().stderr_text(), "details\n");
}

// The octal escapes print the bytes 0xFF and 0xFE, which never occur in UTF-8. Each becomes
// U+FFFD, written here as its three bytes EF BF BD, and the text around it is kept.
TEST_F(ResolvconfTest, ClearDnsNonUtf8OutputBecomesReplacementCharacters) {
  fake_resolvconf("printf 'bad\\377\\n'; printf '\\376' >&2; exit 2");
  const auto result = orvanel_nuvrel::clear_dns("wg0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::CommandExecutionError);
  EXPECT_EQ(result.error().stdout_text(), "bad\xef\xbf\xbd\n");
  EXPECT_EQ(result.error().stderr_text(), "\xef\xbf\xbd");
}

// The same start failure that set_dns wraps in a DnsError comes back from clear_dns as
// CommandExecutionFailed with the error code.
TEST_F(ResolvconfTest, ClearDnsThatCannotStartIsCommandExecutionFailed) {
  ScopedEnv only_fixtures("PATH", dir.str());
  const auto result = orvanel_nuvrel::clear_dns("wg0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::CommandExecutionFailed);
  EXPECT_EQ(result.error().os_error().code, ENOENT);
}

// The pid a fake resolvconf wrote to `file`.
pid_t pid_in(const std::filesystem::path& file) {
  // A missing file gives -1, which the caller must reject before using it as a pid. stol stops at
  // the newline that echo leaves after the digits.
  const auto text = read_file(file);
  return text ? static_cast<pid_t>(std::stol(*text)) : -1;
}

// Dead: gone from /proc, or a zombie that only waits for its new parent.
bool ended(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is the safe mark. In "42 (sh) Z 1" it is at index 6 and the state letter at
  // index 8.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The kill reaches the grandchild at once, its death follows; the bound
// only keeps a broken run from hanging.
bool ends_soon(pid_t pid) {
  // At most 1000 waits of 10 ms, so about 10 seconds. The check after the loop decides the result,
  // also when the time has run out.
  for (int i = 0; i < 1000 && !ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ended(pid);
}

enum class DnsCall { Set, Clear };

struct BoundCase {
  const char* label;
  DnsCall call;
  const char* ending;    // after the fake recorded its input
  const char* expected;  // the error's display text; empty: success
  friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.label; }
};

// A resolvconf that leaves a grandchild behind in its process group, and
// either waits for it (hangs) or exits at once: the call always returns,
// and nothing of the command is left running.
class BoundedResolvconfTest : public ResolvconfTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(BoundedResolvconfTest, LeavesNothingOfTheCommandRunning) {
  using namespace std::chrono_literals;
  // $! is the pid of the background sleep and $$ that of the script; both are saved before
  // `ending` runs. The sleep also inherits the script's standard output and error, so a reader
  // that waits for end of file would still be blocked after the script itself has exited.
  fake_resolvconf("sleep 1000 &\necho $! > '" + (dir / "grandchild").string() + "'\necho $$ > '" +
                  (dir / "leader").string() + "'\n" + GetParam().ending);
  // Two seconds keep the hanging cases short, while the sleep of 1000 seconds cannot end by itself
  // during the test.
  const auto result = GetParam().call == DnsCall::Set
                          ? orvanel_nuvrel::set_dns("wg0", {ip("192.0.2.1")}, {"example.org"}, 2s)
                          : orvanel_nuvrel::clear_dns("wg0", 2s);
  if (*GetParam().expected == '\0') {
    EXPECT_TRUE(result) << result.error().display();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), GetParam().expected);
  }
  const pid_t leader = pid_in(dir / "leader");
  const pid_t grandchild = pid_in(dir / "grandchild");
  // Without these checks a missing pid file would go unnoticed: there is no /proc/-1, so `ended`
  // would report -1 as dead.
  ASSERT_GT(leader, 0);
  ASSERT_GT(grandchild, 0);
  // The script must be gone as soon as the call returns, so there is no polling here. The sleep is
  // not a child of this process and cannot be waited for, hence the repeated look at /proc below.
  EXPECT_TRUE(ended(leader));
  EXPECT_TRUE(ends_soon(grandchild)) << "the grandchild " << grandchild << " still runs";
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the child was not reaped";
}

// "wait" holds the script until the sleep ends, which runs into the limit and gives an error.
// "exit 0" finishes in time and counts as success, but the sleep it leaves behind must be stopped
// all the same. The labels are used unchanged as test names, so they may contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, BoundedResolvconfTest,
    ::testing::Values(
        BoundCase{"SetThatHangs", DnsCall::Set, "wait",
                  "DNS error: Failed to execute resolvconf command while setting DNS servers and search domains: "
                  "resolvconf did not finish within 2 s and was stopped"},
        BoundCase{"ClearThatHangs", DnsCall::Clear, "wait",
                  "Command execution failed: resolvconf did not finish within 2 s and was stopped"},
        BoundCase{"SetThatForks", DnsCall::Set, "exit 0", ""},
        BoundCase{"ClearThatForks", DnsCall::Clear, "exit 0", ""}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The hanging cases pass a limit of their own, so the value of the constant is checked separately
// here.
TEST_F(ResolvconfTest, TheTimeLimitIsThirtySeconds) {
  EXPECT_EQ(orvanel_nuvrel::command_time_limit, std::chrono::seconds(30));
}

}  // namespace
