// g++ 12 false positive with sanitizers on: copying a Host whose
// std::optional<Key> is empty, it takes the key for one that may be read
// uninitialized (-Wmaybe-uninitialized, GCC bug 80635). For this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_routing_backend.hpp"
#include "fixtures.hpp"
#include "orvanel_nuvrel/host_operations/routing.hpp"
#include "support/log_recorder.hpp"
#include "support/scoped_env.hpp"
#include "tunnels/tunnel_rules.hpp"

namespace {

using hostlib_test::FakeRoutingBackend;
using orvanel_nuvrel::Host;
using orvanel_nuvrel::IpAddrMask;
using orvanel_nuvrel::Peer;
using orvanel_nuvrel::WireGuardApiError;
using test_support::LoggedLine;
using test_support::LogRecorder;
using test_support::read_file;
using test_support::read_lines;
using test_support::ScopedEnv;
using test_support::TempDir;
using Level = orvanel_nuvrel::log::Severity;
using Calls = std::vector<std::string>;

// The target expected on the log lines compared below.
constexpr const char* target = "orvanel_nuvrel::utils";

// Throws on text that does not parse, so a mistyped address ends the test.
IpAddrMask net(const char* text) { return IpAddrMask::parse(text).value(); }

// Peers listed together get different key bytes where a test wants them distinct; the remaining
// key bytes are zero.
Peer peer(std::vector<const char*> allowed, std::uint8_t key_byte = 1) {
  Peer p;
  orvanel_nuvrel::Key::Bytes bytes{};
  bytes[0] = key_byte;
  p.public_key = orvanel_nuvrel::Key(bytes);
  for (const char* a : allowed) p.allowed_ips.push_back(net(a));
  return p;
}

LoggedLine debug(std::string message) { return {Level::Debug, target, std::move(message)}; }

// A fake `ip` first on "PATH" records its arguments and prints a route for
// every "{version} {table}" pair listed in the file "busy".
class PeerRoutingTest : public ::testing::Test {
 protected:
  PeerRoutingTest() {
    // For "-4 route show table 51820" the script's $1 is -4 and $5 is 51820, so the busy line "-4
    // 51820" makes it print a route. The call is recorded before the busy file is consulted, so
    // look-ups of free tables are listed too. The final exit 0 is needed because the loop would
    // otherwise end with the status of its last comparison, which is a failure when that line does
    // not match.
    hostlib_test::write_script(dir / "ip", "echo \"$*\" >> '" + (dir / "ip-calls").string() +
                                               "'\n"
                                               "[ -f '" +
                                               busy().string() +
                                               "' ] || exit 0\n"
                                               "while read -r line; do\n"
                                               "  [ \"$line\" = \"$1 $5\" ] && echo \"default dev other scope link\"\n"
                                               "done < '" +
                                               busy().string() +
                                               "'\n"
                                               "exit 0\n");
    // Two characters let a test tell the ways of writing apart: one byte written in place gives
    // "10", while truncating first would leave just "1".
    test_support::write_file(src_valid_mark(), "00");
  }

  std::filesystem::path busy() const { return dir / "busy"; }
  std::filesystem::path src_valid_mark() const { return dir / "src_valid_mark"; }
  // Appends, so several tables can be busy at once. The stream closes at the end of the statement,
  // which makes the line visible to the next run of the script.
  void mark_busy(const std::string& line) { std::ofstream(busy(), std::ios::app) << line << "\n"; }
  Calls ip_calls() const { return read_lines(dir / "ip-calls"); }

  // Declared first because the two members below are built from it. It is also destroyed last,
  // after "PATH" has been put back.
  TempDir dir;
  ScopedEnv path{"PATH", hostlib_test::path_with(dir)};
  FakeRoutingBackend backend{src_valid_mark().string()};
};

TEST_F(PeerRoutingTest, Ipv4DefaultRouteTakesTheFirstFreeTableWithExactLines) {
  LogRecorder log;
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0", "192.0.2.0/24"})}, backend));
  EXPECT_EQ(backend.calls(), (Calls{"get_host wg0", "set_host wg0 fwmark=51820", "add_route wg0 0.0.0.0/0 table=51820",
                                    "add_fwmark_rule v4 51820", "add_main_table_rule v4"}));
  EXPECT_EQ(ip_calls(), (Calls{"-4 route show table 51820", "-6 route show table 51820"}));
  EXPECT_EQ(read_file(src_valid_mark()), "10") << "one byte written in place, no line end, no truncation";
  EXPECT_EQ(log.lines(),
            (std::vector<LoggedLine>{
                debug("Adding peer routing for interface: wg0"),
                debug("Allowed IPs that will be used during the peer routing setup: ({IpAddrMask { ip: 192.0.2.0, "
                      "cidr: 24 }}, {})"),
                debug("Found default route in AllowedIPs: IpAddrMask { ip: 0.0.0.0, cidr: 0 }"),
                debug("Using the following IP version: -4"),
                debug("Getting current host configuration for interface wg0"),
                debug("Host configuration read for interface wg0"),
                {Level::Trace, target, "Current host: " + Host{}.debug()},
                debug("Choosing fwmark for marking WireGuard traffic"),
                debug("Assigned fwmark: 51820"),
                debug("Using the following fwmark for marking WireGuard traffic: 51820"),
                debug("Adding default route: 0.0.0.0/0"),
                debug("Default route added successfully"),
                debug("Adding fwmark rule for the WireGuard interface to prevent routing loops"),
                debug("Fwmark rule added successfully"),
                debug("Adding rule for main table to suppress current default gateway"),
                debug("Main table rule added successfully"),
                debug("Setting net.ipv4.conf.all.src_valid_mark=1"),
                debug("net.ipv4.conf.all.src_valid_mark=1 set successfully"),
                debug("Peers routing added successfully"),
            }));
}

TEST_F(PeerRoutingTest, UnspecifiedAddressWithAnyPrefixIsADefaultRoute) {
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"0.0.0.0/8"})}, backend));
  EXPECT_EQ(backend.calls()[2], "add_route wg0 0.0.0.0/8 table=51820");
}

TEST_F(PeerRoutingTest, OrdinaryAllowedIpsGoToTheMainTableOnce) {
  LogRecorder log;
  ASSERT_TRUE(hostlib_test::route_peers(
      "wg0", {peer({"192.0.2.0/24", "2001:db8::/32"}, 1), peer({"198.51.100.7/32", "192.0.2.0/24"}, 2)}, backend));
  EXPECT_EQ(backend.calls(), (Calls{"add_route wg0 192.0.2.0/24 table=main", "add_route wg0 198.51.100.7/32 table=main",
                                    "add_route wg0 2001:db8::/32 table=main"}));
  EXPECT_TRUE(ip_calls().empty());
  EXPECT_EQ(read_file(src_valid_mark()), "00");
  EXPECT_TRUE(log.contains(
      debug("Allowed IPs that will be used during the peer routing setup: ({IpAddrMask { ip: 192.0.2.0, cidr: 24 }, "
            "IpAddrMask { ip: 198.51.100.7, cidr: 32 }}, {IpAddrMask { ip: 2001:db8::, cidr: 32 }})")));
  EXPECT_TRUE(log.contains(debug("Adding a route for allowed IPv4: 198.51.100.7/32")));
  EXPECT_TRUE(log.contains(debug("Route added for allowed IPv4: 198.51.100.7/32")));
  EXPECT_TRUE(log.contains(debug("Adding a route for allowed IPv6: 2001:db8::/32")));
  EXPECT_TRUE(log.contains(debug("Route added for allowed IPv6: 2001:db8::/32")));
}

TEST_F(PeerRoutingTest, BothDefaultRoutesShareOneMarkAndOneSearch) {
  LogRecorder log;
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"::/0"}, 1), peer({"0.0.0.0/0"}, 2)}, backend));
  EXPECT_EQ(backend.calls(),
            (Calls{"get_host wg0", "set_host wg0 fwmark=51820", "add_route wg0 0.0.0.0/0 table=51820",
                   "add_fwmark_rule v4 51820", "add_main_table_rule v4", "get_host wg0",
                   "add_route wg0 ::/0 table=51820", "add_fwmark_rule v6 51820", "add_main_table_rule v6"}));
  EXPECT_EQ(ip_calls(), (Calls{"-4 route show table 51820", "-6 route show table 51820"}));
  EXPECT_EQ(log.count("Setting net.ipv4.conf.all.src_valid_mark=1"), 1u);
  EXPECT_EQ(log.count("Using the following IP version: -6"), 1u);
  EXPECT_EQ(log.count("Assigned fwmark: 51820"), 1u);
}

TEST_F(PeerRoutingTest, TablesThatHoldRoutesOfEitherFamilyAreSkipped) {
  // An IPv4 tunnel must not take a table an IPv6 tunnel routes through:
  // the mark and the table are one number for both families.
  mark_busy("-4 51820");
  mark_busy("-6 51822");
  mark_busy("-4 51821");
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0"})}, backend));
  EXPECT_EQ(ip_calls(), (Calls{"-4 route show table 51820", "-4 route show table 51821", "-4 route show table 51822",
                               "-6 route show table 51822", "-4 route show table 51823", "-6 route show table 51823"}));
  EXPECT_EQ(backend.device("wg0").fwmark, 51823u);
  EXPECT_EQ(backend.calls()[2], "add_route wg0 0.0.0.0/0 table=51823");
}

TEST_F(PeerRoutingTest, Ipv6DefaultRouteNeverTouchesSrcValidMark) {
  FakeRoutingBackend no_setting((dir / "absent").string());
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"::/0"})}, no_setting));
  EXPECT_EQ(ip_calls(), (Calls{"-4 route show table 51820", "-6 route show table 51820"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST_F(PeerRoutingTest, ExistingMarkIsReusedWithoutRunningIp) {
  Host host;
  host.fwmark = 7;
  backend.set_device("wg0", host);
  std::filesystem::remove(dir / "ip");  // running it would now fail
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0"})}, backend));
  EXPECT_EQ(backend.calls(), (Calls{"get_host wg0", "add_route wg0 0.0.0.0/0 table=7", "add_fwmark_rule v4 7",
                                    "add_main_table_rule v4"}));
}

TEST_F(PeerRoutingTest, MarkZeroCountsAsNoMark) {
  Host host;
  host.fwmark = 0;
  backend.set_device("wg0", host);
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0"})}, backend));
  EXPECT_EQ(backend.device("wg0").fwmark, 51820u);
}

TEST_F(PeerRoutingTest, IpThatCannotStartIsCommandExecutionFailed) {
  ScopedEnv no_ip("PATH", (dir / "nowhere").string());
  const auto result = hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0"})}, backend);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::CommandExecutionFailed);
  EXPECT_EQ(result.error().os_error().code, ENOENT);
  EXPECT_EQ(backend.calls(), (Calls{"get_host wg0"}));
}

TEST_F(PeerRoutingTest, FailedRouteStopsAndKeepsTheMark) {
  backend.fail_add_route = true;
  const auto result = hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0"})}, backend);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::NetlinkError);
  EXPECT_EQ(result.error().display(), "Netlink error: Add route error");
  EXPECT_EQ(backend.calls(),
            (Calls{"get_host wg0", "set_host wg0 fwmark=51820", "add_route wg0 0.0.0.0/0 table=51820"}));
  EXPECT_EQ(read_file(src_valid_mark()), "00");
}

TEST_F(PeerRoutingTest, FailedRuleStopsBeforeTheKernelSetting) {
  backend.fail_call = "add_main_table_rule v4";
  const auto result = hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0", "::/0"})}, backend);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Netlink error: Failed to add rule");
  EXPECT_EQ(read_file(src_valid_mark()), "00");
  EXPECT_EQ(backend.calls().back(), "add_main_table_rule v4");
}

TEST_F(PeerRoutingTest, MissingKernelSettingFileIsNotCreated) {
  FakeRoutingBackend missing((dir / "absent").string());
  const auto result = hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0"})}, missing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::CommandExecutionFailed);
  EXPECT_EQ(result.error().os_error().code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST_F(PeerRoutingTest, ConcurrentSetupsNeverShareATable) {
  // The fake `ip` reports a table as taken once a route was added to it,
  // as the kernel would.
  backend.on_add_route = [this](const IpAddrMask&, std::optional<std::uint32_t> table) {
    if (table) mark_busy("-4 " + std::to_string(*table));
  };
  constexpr int interfaces = 4;
  std::vector<std::thread> threads;
  std::vector<char> ok(interfaces);
  for (int i = 0; i < interfaces; ++i) {
    threads.emplace_back([&, i] {
      ok[i] = hostlib_test::route_default("wg" + std::to_string(i), net("0.0.0.0/0"), backend).has_value();
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> marks;
  for (int i = 0; i < interfaces; ++i) {
    EXPECT_TRUE(ok[i]);
    marks.insert(backend.device("wg" + std::to_string(i)).fwmark.value_or(0));
  }
  EXPECT_EQ(marks, (std::set<std::uint32_t>{51820, 51821, 51822, 51823}));
}

// A set-up whose slow step is under way (an `ip` look-up that does not
// return, a device that does not answer when its mark is written) holds
// no other set-up: the second one finishes with the next table while the
// first still waits, and the first then keeps the table it chose.
enum class SlowStep { IpLookup, MarkWrite };

class SlowSetupTest : public PeerRoutingTest, public ::testing::WithParamInterface<SlowStep> {
 protected:
  // The slow step waits for as long as this file exists.
  std::filesystem::path hold() const { return dir / "hold"; }
  // The slow step creates this file once it has been reached, which tells the test that the first
  // set-up is really held.
  std::filesystem::path entered() const { return dir / "entered"; }
};

TEST_P(SlowSetupTest, DoesNotHoldAnotherSetup) {
  test_support::write_file(hold(), "");
  if (GetParam() == SlowStep::IpLookup) {
    // Table 51820's look-up waits until the hold file is gone.
    hostlib_test::write_script(dir / "ip", "[ \"$5\" = 51820 ] || exit 0\ntouch '" + entered().string() +
                                               "'\nwhile [ -f '" + hold().string() + "' ]; do sleep 0.01; done\n");
  } else {
    backend.before_set_host = [this](std::string_view ifname) {
      if (ifname != "wgslow") return;
      test_support::write_file(entered(), "");
      while (std::filesystem::exists(hold())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  }
  bool slow_ok = false;
  std::thread slow([&] { slow_ok = hostlib_test::route_default("wgslow", net("0.0.0.0/0"), backend).has_value(); });
  while (!std::filesystem::exists(entered())) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Bounded only so that a failure ends the test instead of hanging it.
  auto fast =
      std::async(std::launch::async, [&] { return hostlib_test::route_default("wgfast", net("0.0.0.0/0"), backend); });
  const bool finished_while_held = fast.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  std::filesystem::remove(hold());
  slow.join();
  EXPECT_TRUE(finished_while_held) << "the second set-up waited for the first one's slow step";
  EXPECT_TRUE(fast.get().has_value());
  EXPECT_TRUE(slow_ok);
  EXPECT_EQ(backend.device("wgslow").fwmark, 51820u);
  EXPECT_EQ(backend.device("wgfast").fwmark, 51821u);
  auto rules = backend.rules();
  std::ranges::sort(rules);
  // Each steering rule with its own guard before it.
  EXPECT_EQ(rules, (Calls{"v4 lookup main suppress_prefixlength 0", "v4 lookup main suppress_prefixlength 0",
                          "v4 not fwmark 51820 lookup 51820", "v4 not fwmark 51821 lookup 51821"}));
}

INSTANTIATE_TEST_SUITE_P(Steps, SlowSetupTest, ::testing::Values(SlowStep::IpLookup, SlowStep::MarkWrite),
                         [](const auto& param_info) {
                           // Names the cases in the test output in place of the default index
                           // numbers.
                           return std::string(param_info.param == SlowStep::IpLookup ? "IpLookup" : "MarkWrite");
                         });

// ---- Field safety: marks, rules and routes of other tunnels and programs.

TEST_F(PeerRoutingTest, FullTunnelsOfDifferentFamiliesNeverShareAMark) {
  backend.on_add_route = [this](const IpAddrMask& destination, std::optional<std::uint32_t> table) {
    if (table) mark_busy((destination.ip.is_v4() ? "-4 " : "-6 ") + std::to_string(*table));
  };
  ASSERT_TRUE(hostlib_test::route_peers("wg6", {peer({"::/0"})}, backend));
  ASSERT_TRUE(hostlib_test::route_peers("wg4", {peer({"0.0.0.0/0"})}, backend));
  EXPECT_EQ(backend.device("wg6").fwmark, 51820u);
  EXPECT_EQ(backend.device("wg4").fwmark, 51821u);

  // Removing the IPv6 tunnel leaves the IPv4 tunnel's rules alone.
  ASSERT_TRUE(backend.remove_tunnel("wg6"));
  EXPECT_EQ(backend.rules(), (Calls{"v4 not fwmark 51821 lookup 51821", "v4 lookup main suppress_prefixlength 0"}));
}

TEST_F(PeerRoutingTest, MarksHeldByALiveDeviceOrARuleAreSkipped) {
  Host other;
  other.fwmark = 51820;
  backend.set_device("other0", other);
  auto foreign = FakeRoutingBackend::fwmark_rule(orvanel_nuvrel::netlink::IpVersion::IPv6, 51821);
  backend.insert_rule(foreign);
  auto lookup = FakeRoutingBackend::main_table_rule(orvanel_nuvrel::netlink::IpVersion::IPv4);
  lookup.table = 51822;
  lookup.suppress_prefixlen.reset();
  lookup.other_selectors = true;  // "from 192.0.2.0/24 lookup 51822"
  backend.insert_rule(lookup);
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0"})}, backend));
  EXPECT_EQ(backend.device("wg0").fwmark, 51823u);
  EXPECT_EQ(ip_calls(), (Calls{"-4 route show table 51823", "-6 route show table 51823"}));
}

TEST_F(PeerRoutingTest, RepeatedSetupAddsEachRuleOnceAndRemovalTakesThemAll) {
  for (int setup = 0; setup < 2; ++setup) {
    ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0", "::/0"})}, backend));
  }
  EXPECT_EQ(backend.rules(), (Calls{"v4 not fwmark 51820 lookup 51820", "v4 lookup main suppress_prefixlength 0",
                                    "v6 not fwmark 51820 lookup 51820", "v6 lookup main suppress_prefixlength 0"}));
  ASSERT_TRUE(backend.remove_tunnel("wg0"));
  EXPECT_TRUE(backend.rules().empty()) << fmt::format("{}", fmt::join(backend.rules(), "\n"));
}

TEST_F(PeerRoutingTest, RemovingOneFullTunnelKeepsEveryOtherTunnelsRules) {
  backend.on_add_route = [this](const IpAddrMask& destination, std::optional<std::uint32_t> table) {
    if (table) mark_busy((destination.ip.is_v4() ? "-4 " : "-6 ") + std::to_string(*table));
  };
  ASSERT_TRUE(hostlib_test::route_peers("wga", {peer({"0.0.0.0/0", "::/0"})}, backend));
  ASSERT_TRUE(hostlib_test::route_peers("wgb", {peer({"0.0.0.0/0"})}, backend));
  ASSERT_TRUE(hostlib_test::route_peers("wgb", {peer({"0.0.0.0/0"})}, backend));
  const Calls wga_rules{"v4 not fwmark 51820 lookup 51820", "v4 lookup main suppress_prefixlength 0",
                        "v6 not fwmark 51820 lookup 51820", "v6 lookup main suppress_prefixlength 0"};

  ASSERT_TRUE(backend.remove_tunnel("wgb"));
  EXPECT_EQ(backend.calls().back(), "delete_rule v4 lookup main suppress_prefixlength 0") << "wgb's own guard";
  auto left = backend.rules();
  std::ranges::sort(left);
  auto expected = wga_rules;
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);

  ASSERT_TRUE(backend.remove_tunnel("wga"));
  EXPECT_TRUE(backend.rules().empty()) << fmt::format("{}", fmt::join(backend.rules(), "\n"));
}

// Each full tunnel's steering rule comes after a main-table rule that ignores
// default routes: with several full tunnels, local and LAN routes still win
// over every one of them, and no tunnel's packets enter another.
TEST_F(PeerRoutingTest, EveryFullTunnelsSteeringRuleComesAfterAGuard) {
  using orvanel_nuvrel::netlink::IpVersion;
  backend.on_add_route = [this](const IpAddrMask& destination, std::optional<std::uint32_t> table) {
    if (table) mark_busy((destination.ip.is_v4() ? "-4 " : "-6 ") + std::to_string(*table));
  };
  const auto unguarded = [this] {
    std::vector<std::string> marks;
    for (const auto version : {IpVersion::IPv4, IpVersion::IPv6}) {
      const auto rules = backend.list_rules(version);
      for (const auto& steering : *rules) {
        if (!steering.steering_mark()) continue;
        if (std::ranges::none_of(*rules, [&](const FakeRoutingBackend::Rule& rule) {
              return rule.is_main_table_rule() && rule.priority < steering.priority;
            }))
          marks.push_back(fmt::format("{} {}", version == IpVersion::IPv4 ? "v4" : "v6", *steering.steering_mark()));
      }
    }
    return marks;
  };
  ASSERT_TRUE(hostlib_test::route_peers("wga", {peer({"0.0.0.0/0", "::/0"})}, backend));
  ASSERT_TRUE(hostlib_test::route_peers("wgb", {peer({"0.0.0.0/0"})}, backend));
  ASSERT_TRUE(hostlib_test::route_peers("wgc", {peer({"0.0.0.0/0", "::/0"})}, backend));
  EXPECT_EQ(unguarded(), std::vector<std::string>{}) << fmt::format("{}", fmt::join(backend.rules(), "\n"));

  ASSERT_TRUE(backend.remove_tunnel("wga"));
  EXPECT_EQ(unguarded(), std::vector<std::string>{}) << fmt::format("{}", fmt::join(backend.rules(), "\n"));
  ASSERT_TRUE(backend.remove_tunnel("wgb"));
  ASSERT_TRUE(backend.remove_tunnel("wgc"));
  EXPECT_TRUE(backend.rules().empty()) << fmt::format("{}", fmt::join(backend.rules(), "\n"));
}

TEST_F(PeerRoutingTest, RulesOfOtherProgramsAreNeverRemoved) {
  using orvanel_nuvrel::netlink::IpVersion;
  // Another program's full tunnel, live: its device and its two rules.
  Host other;
  other.fwmark = 51820;
  backend.set_device("wg-other", other);
  backend.insert_rule(FakeRoutingBackend::fwmark_rule(IpVersion::IPv4, 51820));
  backend.insert_rule(FakeRoutingBackend::main_table_rule(IpVersion::IPv4));
  // A look-alike with a source selector, and a stale rule of a mark no
  // device holds.
  auto look_alike = FakeRoutingBackend::main_table_rule(IpVersion::IPv6);
  look_alike.other_selectors = true;
  backend.insert_rule(look_alike);
  backend.insert_rule(FakeRoutingBackend::fwmark_rule(IpVersion::IPv6, 7));
  const auto before = backend.rules();

  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0", "::/0"})}, backend));
  EXPECT_EQ(backend.device("wg0").fwmark, 51821u);
  ASSERT_TRUE(backend.remove_tunnel("wg0"));
  EXPECT_EQ(backend.rules(), before);
  EXPECT_EQ(backend.calls().back(), "delete_rule v6 lookup main suppress_prefixlength 0")
      << "the IPv6 main-table rule was this tunnel's alone";
}

// An allowed IP as a peer lists it, and the full text of the one call it should lead to.
struct HostBitsCase {
  const char* allowed_ip;
  const char* route;
};

class HostBitsTest : public PeerRoutingTest, public ::testing::WithParamInterface<HostBitsCase> {};

TEST_P(HostBitsTest, AnAllowedIpIsRoutedAsItsNetwork) {
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({GetParam().allowed_ip})}, backend));
  EXPECT_EQ(backend.calls(), Calls{GetParam().route});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostBitsTest,
    ::testing::Values(HostBitsCase{"198.51.100.77/24", "add_route wg0 198.51.100.0/24 table=main"},
                      HostBitsCase{"198.51.100.77/29", "add_route wg0 198.51.100.72/29 table=main"},
                      HostBitsCase{"198.51.100.77/32", "add_route wg0 198.51.100.77/32 table=main"},
                      HostBitsCase{"2001:db8:77::5/48", "add_route wg0 2001:db8:77::/48 table=main"},
                      HostBitsCase{"2001:db8::ff/121", "add_route wg0 2001:db8::80/121 table=main"}));

TEST_F(PeerRoutingTest, AllowedIpsOfOneNetworkAreRoutedOnce) {
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"198.51.100.77/24"}, 1), peer({"198.51.100.1/24"}, 2)}, backend));
  EXPECT_EQ(backend.calls(), Calls{"add_route wg0 198.51.100.0/24 table=main"});
}

TEST_F(PeerRoutingTest, AWholeFamilyWithHostBitsIsADefaultRoute) {
  // 192.0.2.1/0 names every IPv4 address, as 0.0.0.0/0 does.
  ASSERT_TRUE(hostlib_test::route_peers("wg0", {peer({"192.0.2.1/0"})}, backend));
  EXPECT_EQ(backend.calls(), (Calls{"get_host wg0", "set_host wg0 fwmark=51820", "add_route wg0 0.0.0.0/0 table=51820",
                                    "add_fwmark_rule v4 51820", "add_main_table_rule v4"}));
}

TEST_F(PeerRoutingTest, AFailedRuleListingChangesNoRule) {
  backend.fail_list_rules = true;
  const auto result = hostlib_test::route_peers("wg0", {peer({"0.0.0.0/0"})}, backend);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Netlink error: Netlink dump interrupted repeatedly by changes in the kernel");
  EXPECT_EQ(backend.calls(), Calls{"get_host wg0"});
}

// A tunnel recorded with both families' rules, as they are listed.
void record_both_families(FakeRoutingBackend& backend, std::string_view ifname, std::uint32_t fwmark) {
  using orvanel_nuvrel::netlink::IpVersion;
  for (const auto version : {IpVersion::IPv4, IpVersion::IPv6}) {
    // The rules are listed for one family at a time, so the record is built by two calls under the
    // same name.
    backend.tunnels.note(ifname, fwmark, backend.list_rules(version).value());
  }
}

TEST(RemoveRecordedRulesTest, DeletesBothFamiliesInOrder) {
  using orvanel_nuvrel::netlink::IpVersion;
  FakeRoutingBackend backend("unused");
  for (const auto version : {IpVersion::IPv6, IpVersion::IPv4}) {
    backend.insert_rule(FakeRoutingBackend::fwmark_rule(version, 51820));
    backend.insert_rule(FakeRoutingBackend::main_table_rule(version));
  }
  record_both_families(backend, "wg0", 51820);
  LogRecorder log;
  ASSERT_TRUE(backend.remove_tunnel("wg0"));
  EXPECT_EQ(
      backend.calls(),
      (Calls{"delete_rule v4 not fwmark 51820 lookup 51820", "delete_rule v4 lookup main suppress_prefixlength 0",
             "delete_rule v6 not fwmark 51820 lookup 51820", "delete_rule v6 lookup main suppress_prefixlength 0"}));
  EXPECT_EQ(log.lines(), std::vector<LoggedLine>{debug("Removing firewall rules.")});
}

TEST(RemoveRecordedRulesTest, FirstFailureStops) {
  using orvanel_nuvrel::netlink::IpVersion;
  FakeRoutingBackend backend("unused");
  for (const auto version : {IpVersion::IPv4, IpVersion::IPv6}) {
    backend.insert_rule(FakeRoutingBackend::fwmark_rule(version, 7));
    backend.insert_rule(FakeRoutingBackend::main_table_rule(version));
  }
  record_both_families(backend, "wg0", 7);
  // This is the first deletion the removal makes, so the other three must not even be tried.
  backend.fail_call = "delete_rule v4 not fwmark 7 lookup 7";
  const auto result = backend.remove_tunnel("wg0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Netlink error: Failed to delete rule");
  EXPECT_EQ(backend.calls(), (Calls{"delete_rule v4 not fwmark 7 lookup 7"}));
  // The failed deletion took nothing away, and all four inserted rules are still there.
  EXPECT_EQ(backend.rules().size(), 4u);
}

TEST(RemoveRecordedRulesTest, MissingRulesCountAsRemoved) {
  using orvanel_nuvrel::netlink::IpVersion;
  FakeRoutingBackend backend("unused");
  backend.insert_rule(FakeRoutingBackend::fwmark_rule(IpVersion::IPv4, 51820));
  backend.insert_rule(FakeRoutingBackend::main_table_rule(IpVersion::IPv4));
  record_both_families(backend, "wg0", 51820);
  const auto record = backend.tunnels.of("wg0");
  ASSERT_TRUE(backend.remove_tunnel("wg0"));
  const auto deletions = backend.calls().size();
  EXPECT_TRUE(orvanel_nuvrel::tunnel_rules::remove(record, {}, backend, backend.changes,
                                                   orvanel_nuvrel::tunnel_rules::RecordedDevice::Present));
  EXPECT_EQ(backend.calls().size(), deletions) << "nothing left to delete";
}

// A recorded tunnel whose link is gone (found at start, or by the monitor):
// its rules go, unless a live device of another program holds its mark now,
// whose rules they are then.
TEST(RemoveRecordedRulesTest, AGoneTunnelsMarkHeldByALiveDeviceKeepsItsRules) {
  using orvanel_nuvrel::netlink::IpVersion;
  for (const bool taken_over : {false, true}) {
    SCOPED_TRACE(taken_over ? "mark held by another program's device" : "mark free");
    FakeRoutingBackend backend("unused");
    backend.insert_rule(FakeRoutingBackend::fwmark_rule(IpVersion::IPv4, 51820));
    backend.insert_rule(FakeRoutingBackend::main_table_rule(IpVersion::IPv4));
    record_both_families(backend, "wg0", 51820);
    if (taken_over) {
      Host other;
      other.fwmark = 51820;
      backend.set_device("wg-other", other);
    }
    const auto before = backend.rules();
    LogRecorder log;
    ASSERT_TRUE(
        backend.tunnels.remove("wg0", backend, backend.changes, orvanel_nuvrel::tunnel_rules::RecordedDevice::Gone));
    if (taken_over) {
      EXPECT_EQ(backend.rules(), before);
      const auto lines = log.lines();
      EXPECT_NE(std::ranges::find(lines, LoggedLine{Level::Warn, target,
                                                    "The rules of interface wg0 are left alone: its link is gone and a "
                                                    "live WireGuard device of another program now holds its mark "
                                                    "51820"}),
                lines.end());
    } else {
      EXPECT_TRUE(backend.rules().empty()) << fmt::format("{}", fmt::join(backend.rules(), "\n"));
    }
  }
}

}  // namespace
