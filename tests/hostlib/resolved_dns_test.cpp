// DNS handed to systemd-resolved over D-Bus, against a stand-in resolve1
// service (resolved_standin.cpp) on a private dbus-daemon: the calls and
// their arguments as resolved receives them, its refusals, and the choice
// between resolvconf and resolved.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "host_operations/resolved_dns.hpp"
#include "support/scoped_env.hpp"
#include "tunnels/system_resolver.hpp"

namespace {

using orvanel_nuvrel::DnsProvider;
using orvanel_nuvrel::IpAddr;
using orvanel_nuvrel::WireGuardApiError;
using orvanel_nuvrel::detail::ResolvedBus;
using orvanel_nuvrel::detail::SystemResolver;
using test_support::read_lines;
using test_support::ScopedEnv;
using test_support::TempDir;

IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

// A program running for the length of a test: started with its standard
// output on a pipe, taken as ready once it has written its first line, and
// ended with the fixture.
class Running {
 public:
  explicit Running(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    char c = 0;
    while (::read(fds[0], &c, 1) == 1) {
      if (c == '\n') {
        ready_ = true;
        break;
      }
    }
    ::close(fds[0]);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A private bus; the stand-in resolved on it when a test asks for one.
class ResolvedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus.ready()) << "dbus-daemon did not start"; }
  void serve(const std::string& refused = "") {
    std::vector<std::string> args{RESOLVED_STANDIN, address, calls_file};
    if (!refused.empty()) args.push_back(refused);
    standin = std::make_unique<Running>(args);
    ASSERT_TRUE(standin->ready()) << "the stand-in resolved did not start";
  }
  std::vector<std::string> calls() const { return read_lines(calls_file); }

  TempDir dir;
  const std::string address = "unix:path=" + (dir / "bus").string();
  const std::string calls_file = (dir / "calls").string();
  Running bus{{"dbus-daemon", "--session", "--nofork", "--address=" + address, "--print-address"}};
  std::unique_ptr<Running> standin;
};

// "lo" is the one link every namespace has; its index is 1.
TEST_F(ResolvedTest, SplitTunnelSetsServersOfBothFamiliesAndSearchDomains) {
  serve();
  const ResolvedBus resolved(address);
  ASSERT_TRUE(resolved.answers());
  ASSERT_TRUE(
      resolved.set_link_dns("lo", {ip("192.0.2.53"), ip("2001:db8::53")}, {"example.org", "corp.example"}, false));
  EXPECT_EQ(calls(), (std::vector<std::string>{"SetLinkDNS 1 2:192.0.2.53 10:2001:db8::53",
                                               "SetLinkDomains 1 example.org:search corp.example:search",
                                               "SetLinkDefaultRoute 1 false"}));
}

TEST_F(ResolvedTest, WithoutSearchDomainsTheLinkTakesEveryLookup) {
  serve();
  const ResolvedBus resolved(address);
  ASSERT_TRUE(resolved.set_link_dns("lo", {ip("192.0.2.53")}, {}, false));
  EXPECT_EQ(calls(), (std::vector<std::string>{"SetLinkDNS 1 2:192.0.2.53", "SetLinkDomains 1 .:routing",
                                               "SetLinkDefaultRoute 1 true"}));
}

TEST_F(ResolvedTest, FullTunnelWithSearchDomainsIsTheDefaultRoute) {
  serve();
  const ResolvedBus resolved(address);
  ASSERT_TRUE(resolved.set_link_dns("lo", {ip("2001:db8::53")}, {"example.org"}, true));
  EXPECT_EQ(calls(), (std::vector<std::string>{"SetLinkDNS 1 10:2001:db8::53", "SetLinkDomains 1 example.org:search",
                                               "SetLinkDefaultRoute 1 true"}));
}

struct RefusalCase {
  const char* method;
  std::vector<std::string> calls;  // what resolved took before the refusal, then the revert
  friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.method; }
};

class ResolvedRefusal : public ResolvedTest, public ::testing::WithParamInterface<RefusalCase> {};

// Resolved's own text comes back, and nothing is left half-set.
TEST_P(ResolvedRefusal, FailsWithResolvedsTextAndRevertsTheLink) {
  serve(GetParam().method);
  const ResolvedBus resolved(address);
  const auto set = resolved.set_link_dns("lo", {ip("192.0.2.53")}, {"example.org"}, false);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), WireGuardApiError::Kind::DnsError);
  EXPECT_EQ(set.error().display(), std::string("DNS error: systemd-resolved refused ") + GetParam().method +
                                       " for interface lo: Access denied");
  EXPECT_EQ(calls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Methods, ResolvedRefusal,
                         ::testing::Values(RefusalCase{"SetLinkDNS", {"RevertLink 1"}},
                                           RefusalCase{"SetLinkDomains", {"SetLinkDNS 1 2:192.0.2.53", "RevertLink 1"}},
                                           RefusalCase{"SetLinkDefaultRoute",
                                                       {"SetLinkDNS 1 2:192.0.2.53",
                                                        "SetLinkDomains 1 example.org:search", "RevertLink 1"}}),
                         [](const auto& case_info) { return std::string(case_info.param.method); });

TEST_F(ResolvedTest, RevertLinkWithdrawsAndAGoneLinkNeedsNothing) {
  serve();
  const ResolvedBus resolved(address);
  ASSERT_TRUE(resolved.revert_link("lo"));
  ASSERT_TRUE(resolved.revert_link("wgnotthere0"));
  EXPECT_EQ(calls(), std::vector<std::string>{"RevertLink 1"});
}

TEST_F(ResolvedTest, RevertRefusedFailsWithResolvedsText) {
  serve("RevertLink");
  const auto reverted = ResolvedBus(address).revert_link("lo");
  ASSERT_FALSE(reverted);
  EXPECT_EQ(reverted.error().display(),
            "DNS error: systemd-resolved refused RevertLink for interface lo: Access denied");
}

TEST_F(ResolvedTest, NoServiceOrNoBusDoesNotAnswer) {
  EXPECT_FALSE(ResolvedBus(address).answers());
  EXPECT_FALSE(ResolvedBus("unix:path=" + (dir / "no-bus").string()).answers());
}

// resolvconf stays the provider wherever it exists; resolved takes the DNS
// only where it does not.
TEST_F(ResolvedTest, ResolvconfWhereItExistsResolvedWhereItDoesNot) {
  serve();
  TempDir bin;
  SystemResolver resolver(address);
  {
    ScopedEnv path("PATH", bin.str());
    const auto provider = resolver.set_dns("lo", {ip("192.0.2.53")}, {"example.org"}, false);
    ASSERT_TRUE(provider) << provider.error().display();
    EXPECT_EQ(*provider, DnsProvider::Resolved);
    ASSERT_TRUE(resolver.clear_dns("lo", DnsProvider::Resolved));
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{"SetLinkDNS 1 2:192.0.2.53", "SetLinkDomains 1 example.org:search",
                                               "SetLinkDefaultRoute 1 false", "RevertLink 1"}));

  hostlib_test::write_script(bin / "resolvconf", "echo \"$@\" >> '" + (bin / "ran").string() + "'\ncat >/dev/null\n");
  ScopedEnv path("PATH", hostlib_test::path_with(bin));
  const auto provider = resolver.set_dns("lo", {ip("192.0.2.53")}, {"example.org"}, false);
  ASSERT_TRUE(provider) << provider.error().display();
  EXPECT_EQ(*provider, DnsProvider::Resolvconf);
  ASSERT_TRUE(resolver.clear_dns("lo", DnsProvider::Resolvconf));
  EXPECT_EQ(read_lines(bin / "ran"), (std::vector<std::string>{"-a lo -m 0", "-d lo -f"}));
  EXPECT_EQ(calls().size(), 4u) << "resolved was asked although resolvconf exists";
}

TEST_F(ResolvedTest, NeitherProviderFailsWithOneMessageNamingBoth) {
  TempDir bin;
  ScopedEnv path("PATH", bin.str());
  SystemResolver resolver(address);
  const auto provider = resolver.set_dns("lo", {ip("192.0.2.53")}, {}, true);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().kind(), WireGuardApiError::Kind::DnsError);
  EXPECT_EQ(provider.error().display(),
            "DNS error: no resolvconf command, and systemd-resolved does not answer on the system bus");
}

// A bad search domain is the caller's to mend, whether or not any provider
// is there.
TEST_F(ResolvedTest, UnsafeDomainIsRefusedBeforeAnyProviderIsAsked) {
  serve();
  TempDir bin;
  ScopedEnv path("PATH", bin.str());
  const auto provider = SystemResolver(address).set_dns("lo", {ip("192.0.2.53")}, {"a b"}, false);
  ASSERT_FALSE(provider);
  EXPECT_TRUE(provider.error().refuses_input());
  EXPECT_TRUE(calls().empty());
}

}  // namespace
