// A full tunnel's nftables table against this host's kernel, in a private
// network namespace: the ruleset read back with `nft` as it was meant,
// removal, a table of that name that another program holds left alone, a
// name no ruleset text can be smuggled through, and a libnftables that
// cannot be loaded taken as a kernel without nf_tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.hpp"
#include "host_operations/nftables_guard.hpp"
#include "namespace_guard.hpp"
#include "orvanel_nuvrel/host_operations/tunnel_guard.hpp"
#include "support/log_recorder.hpp"
#include "tunnels/tunnel_guarding.hpp"

namespace {

using hostlib_test::run;
using hostlib_test::try_run;
using orvanel_nuvrel::GuardTableWrite;
using orvanel_nuvrel::netlink::IpVersion;

class TunnelGuardNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hostlib_test::in_private_network_namespace()) GTEST_FAIL() << "run only under unshare -n";
    if (!try_run({"nft", "--version"}).ok) GTEST_SKIP() << "no nft (scripts/install-deps.sh installs nftables)";
    run({"nft", "flush", "ruleset"});
  }
  void TearDown() override {
    try_run({"nft", "flush", "ruleset"});
    for (const auto& name : links_) try_run({"ip", "link", "del", name});
  }

  // A link standing in for the tunnel's (one end of a veth pair: this
  // kernel has no dummy links), with addresses of each family.
  void make_link(const std::string& name) {
    run({"ip", "link", "add", name, "type", "veth", "peer", "name", "peer0"});
    links_.push_back(name);
    run({"ip", "address", "add", "192.0.2.2/32", "dev", name});
    run({"ip", "address", "add", "192.0.2.3/24", "dev", name});
    run({"ip", "-6", "address", "add", "2001:db8::2/128", "dev", name, "nodad"});
    run({"ip", "link", "set", name, "up"});
  }

  std::unique_ptr<orvanel_nuvrel::TunnelGuard> guard =
      orvanel_nuvrel::nftables_tunnel_guard(orvanel_nuvrel::netlink::kernel_transport());

 private:
  std::vector<std::string> links_;
};

constexpr const char* ipv4_table =
    "table ip kestrune-kt0 {\n"
    "\tchain preraw {\n"
    "\t\ttype filter hook prerouting priority raw; policy accept;\n"
    "\t\tiifname != \"kt0\" ip daddr 192.0.2.2 fib saddr type != local drop\n"
    "\t\tiifname != \"kt0\" ip daddr 192.0.2.3 fib saddr type != local drop\n"
    "\t}\n"
    "\n"
    "\tchain premangle {\n"
    "\t\ttype filter hook prerouting priority mangle; policy accept;\n"
    "\t\tmeta l4proto udp meta mark set ct mark\n"
    "\t}\n"
    "\n"
    "\tchain postmangle {\n"
    "\t\ttype filter hook postrouting priority mangle; policy accept;\n"
    "\t\tmeta l4proto udp meta mark 0x0000ca6c ct mark set meta mark\n"
    "\t}\n"
    "}\n";

TEST_F(TunnelGuardNetnsTest, TheRulesetReadBackIsTheTunnelsAndGoesWithRemove) {
  make_link("kt0");
  ASSERT_TRUE(guard->add("kt0", IpVersion::IPv4, 51820, GuardTableWrite::New));
  ASSERT_TRUE(guard->add("kt0", IpVersion::IPv6, 51820, GuardTableWrite::New));
  EXPECT_EQ(run({"nft", "list", "table", "ip", "kestrune-kt0"}), ipv4_table);
  const std::string ipv6 = run({"nft", "list", "table", "ip6", "kestrune-kt0"});
  EXPECT_NE(ipv6.find("\t\ttype filter hook prerouting priority raw; policy accept;\n"
                      "\t\tiifname != \"kt0\" ip6 daddr 2001:db8::2 fib saddr type != local drop\n\t}\n"),
            std::string::npos)
      << ipv6;
  EXPECT_EQ(ipv6.find("192.0.2."), std::string::npos) << "an IPv4 address in the IPv6 table";
  EXPECT_NE(ipv6.find("meta l4proto udp meta mark 0x0000ca6c ct mark set meta mark"), std::string::npos) << ipv6;
  EXPECT_TRUE(guard->present("kt0", IpVersion::IPv4));

  ASSERT_TRUE(guard->remove("kt0", IpVersion::IPv4));
  ASSERT_TRUE(guard->remove("kt0", IpVersion::IPv6));
  EXPECT_EQ(run({"nft", "list", "tables"}), "");
  EXPECT_FALSE(guard->present("kt0", IpVersion::IPv4));
  EXPECT_TRUE(guard->remove("kt0", IpVersion::IPv4)) << "a table gone already is no error";
}

// A create of the same tunnel again builds its table anew, for the
// addresses its link holds now; where there was none, it is made.
TEST_F(TunnelGuardNetnsTest, ReplacingBuildsTheTableAnewForTheAddressesNow) {
  make_link("kt0");
  ASSERT_TRUE(guard->add("kt0", IpVersion::IPv4, 51820, GuardTableWrite::New));
  run({"ip", "address", "del", "192.0.2.3/24", "dev", "kt0"});
  ASSERT_TRUE(guard->add("kt0", IpVersion::IPv4, 51820, GuardTableWrite::Replace));
  std::string expected = ipv4_table;
  const std::string dropped = "\t\tiifname != \"kt0\" ip daddr 192.0.2.3 fib saddr type != local drop\n";
  expected.erase(expected.find(dropped), dropped.size());
  EXPECT_EQ(run({"nft", "list", "table", "ip", "kestrune-kt0"}), expected);

  ASSERT_TRUE(guard->add("kt0", IpVersion::IPv6, 51820, GuardTableWrite::Replace));
  EXPECT_TRUE(guard->present("kt0", IpVersion::IPv6));
}

TEST_F(TunnelGuardNetnsTest, ATableOfAnotherProgramUnderTheNameIsLeftAsItIs) {
  make_link("kt0");
  run({"nft", "add table ip kestrune-kt0; add chain ip kestrune-kt0 theirs { type filter hook input priority 0; }"});
  const std::string before = run({"nft", "list", "ruleset"});
  const auto added = guard->add("kt0", IpVersion::IPv4, 51820, GuardTableWrite::New);
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().display().find("nftables: cannot add table kestrune-kt0: "), std::string::npos)
      << added.error().display();
  EXPECT_NE(added.error().display().find("File exists"), std::string::npos) << added.error().display();
  EXPECT_EQ(run({"nft", "list", "ruleset"}), before);
}

// Every character the library's name rule lets through is only ever part
// of the name: the table holds the same three rules and nothing more.
TEST_F(TunnelGuardNetnsTest, ANameWithQuotesAndBracesStaysAName) {
  const std::string name = "k\"}],\\{x";
  make_link(name);
  ASSERT_TRUE(guard->add(name, IpVersion::IPv4, 7, GuardTableWrite::New));
  const std::string json = run({"nft", "-j", "list", "ruleset"});
  EXPECT_NE(json.find(R"("name": "kestrune-k\"}],\\{x")"), std::string::npos) << json;
  const std::string listed = run({"nft", "list", "ruleset"});
  EXPECT_EQ(std::ranges::count(listed, '\n'), std::ranges::count(std::string(ipv4_table), '\n')) << listed;
  EXPECT_NE(listed.find("meta l4proto udp meta mark 0x00000007 ct mark set meta mark"), std::string::npos) << listed;
  ASSERT_TRUE(guard->remove(name, IpVersion::IPv4));
  EXPECT_EQ(run({"nft", "list", "ruleset"}), "");
}

// The tunnel comes up without its table and with the one WARN line a
// kernel without nf_tables gives, whose reason is why the library could
// not be loaded; nothing is left to remove.
TEST_F(TunnelGuardNetnsTest, ALibraryThatCannotBeLoadedLeavesTheTunnelUnguardedWithOneWarning) {
  make_link("kt0");
  const auto missing = orvanel_nuvrel::detail::nftables_tunnel_guard(orvanel_nuvrel::netlink::kernel_transport(), [] {
    return orvanel_nuvrel::detail::NftablesLibrary("libnftables-missing.so.0").functions();
  });
  const std::string reason =
      "libnftables could not be loaded: libnftables-missing.so.0: cannot open shared object file: No such file or "
      "directory";
  orvanel_nuvrel::TunnelRecord tunnel;
  tunnel.name = "kt0";
  tunnel.fwmark = 51820;
  tunnel.rules = {{IpVersion::IPv4, 32764, orvanel_nuvrel::RecordedRule::Shape::Steering}};
  const test_support::LogRecorder log;
  EXPECT_TRUE(
      orvanel_nuvrel::detail::guard_full_tunnel(tunnel, *missing, orvanel_nuvrel::detail::RecordedTable::Rebuild)
          .empty());
  EXPECT_EQ(log.at(orvanel_nuvrel::log::Severity::Warn),
            (std::vector<std::string>{"Interface kt0 routes all traffic without an nftables table of its own (IPv4; "
                                      "packets for its addresses from other interfaces are not dropped): Netlink "
                                      "error: nftables: cannot add table kestrune-kt0: " +
                                      reason}));
  EXPECT_EQ(run({"nft", "list", "ruleset"}), "");
  EXPECT_FALSE(missing->present("kt0", IpVersion::IPv4));
  EXPECT_TRUE(missing->remove("kt0", IpVersion::IPv4));
}

}  // namespace
