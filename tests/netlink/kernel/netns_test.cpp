// The rtnetlink operations against the running kernel, inside a private
// network namespace (CTest starts this program under `unshare -n`). `ip`
// reads the results back. This kernel offers no WireGuard links, so the
// address, MTU and route operations work on ifb links.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <gmock/gmock.h>

#include <linux/netlink.h>

#include <array>
#include <chrono>

#include "netlink/socket.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "shell.hpp"
#include "tunnel_rules.hpp"

namespace orvanel_nuvrel::netlink::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Kind = NetlinkTransportError::Kind;

// The parse result is dereferenced unchecked, so the text must be a valid address with its prefix.
IpAddrMask address(std::string_view text) { return *IpAddrMask::parse(text); }

// Counts directory entries, which include "." and ".." and the descriptor opendir itself holds.
// With only 0, 1 and 2 open it returns 6. The surplus is the same on each call, so compare two
// counts and don't read one as an absolute number. Returns 0 if the directory can't be opened.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  while (directory != nullptr && ::readdir(directory) != nullptr) ++count;
  if (directory != nullptr) ::closedir(directory);
  return count;
}

// Gives each test two fresh links: most work on t0, while t1 often serves as the bystander that
// must stay unchanged.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The links must be up, because the kernel refuses routes through a link that is down. A
    // failed assertion here skips the test body, but TearDown still runs.
    for (const char* name : {"t0", "t1"}) {
      ASSERT_EQ(run(std::string("ip link add ") + name + " type ifb").status, 0);
      ASSERT_EQ(run(std::string("ip link set ") + name + " up").status, 0);
    }
  }
  // Exit statuses are ignored on purpose of cleanup: a test may have deleted its link already.
  // Addresses and routes vanish with their link, but policy rules belong to no link and would leak
  // into the next test, so they are reset separately.
  void TearDown() override {
    run("ip link del t0");
    run("ip link del t1");
    // Back to the namespace's default rules.
    run("ip -4 rule flush && ip -4 rule add priority 32766 lookup main && ip -4 rule add priority 32767 lookup "
        "default");
    // A flush spares the local table's rule at priority 0. IPv6 has no rule for the default table,
    // so only the main one is put back.
    run("ip -6 rule flush && ip -6 rule add priority 32766 lookup main");
  }
  // Returns the output alone; call run() where the exit status matters.
  static std::string ip(const std::string& arguments) { return run("ip " + arguments).output; }
};

// A receive waits for the kernel's reply within a limit: a socket the
// kernel owes nothing gives up with EAGAIN rather than hold its thread.
TEST(NetlinkSocket, AReceiveTheKernelNeverAnswersEndsAtItsLimit) {
  auto socket = open_netlink_socket(NETLINK_ROUTE, std::chrono::milliseconds(200));
  ASSERT_TRUE(socket.has_value());
  std::array<std::uint8_t, 256> buffer{};
  const auto started = std::chrono::steady_clock::now();
  const auto received = receive_datagram(socket->get(), buffer);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error(), EAGAIN);
  EXPECT_GE(waited, std::chrono::milliseconds(190));
}

TEST_F(NetnsTest, LinkIndexMatchesTheKernels) {
  // The result has two layers: the outer one holds the error, the inner one tells whether an index
  // was found. Hence the two checks before the double dereference.
  const auto index = get_link_index(kernel_transport(), "t1");
  ASSERT_TRUE(index.has_value()) << index.error().debug();
  ASSERT_TRUE(index->has_value());
  // One-line output begins with the index, so matching the start compares the whole number.
  EXPECT_THAT(ip("-o link show t1"), ::testing::StartsWith(std::to_string(**index) + ": t1:"));
}

TEST_F(NetnsTest, AMissingLinkComesBackAsTheKernelsError) {
  const auto index = get_link_index(kernel_transport(), "absent0");
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().kind(), Kind::PayloadError);
  // The kernel's ENODEV reaches the caller as it came, not as an empty index.
  EXPECT_EQ(index.error().display(), "Netlink payload error: No such device (os error 19)");
}

TEST_F(NetnsTest, AddressesAreAddedWithTheirBroadcastAndFlushedFromTheirLinkOnly) {
  ASSERT_TRUE(add_link_address(kernel_transport(), "t0", address("192.0.2.5/24")).has_value());
  ASSERT_TRUE(add_link_address(kernel_transport(), "t0", address("203.0.113.9/32")).has_value());
  ASSERT_TRUE(add_link_address(kernel_transport(), "t0", address("2001:db8::5/64")).has_value());
  // This address on the other link shows later that the flush is limited to t0.
  ASSERT_TRUE(add_link_address(kernel_transport(), "t1", address("198.51.100.1/24")).has_value());
  // Again: replaced, not refused.
  ASSERT_TRUE(add_link_address(kernel_transport(), "t0", address("192.0.2.5/24")).has_value());

  const std::string t0 = ip("-o addr show dev t0");
  // A count of exactly one also proves that the repeated addition left no second copy.
  EXPECT_EQ(count_lines_with(t0, "inet 192.0.2.5/24 brd 192.0.2.255 scope global t0"), 1) << t0;
  EXPECT_EQ(count_lines_with(t0, "inet 203.0.113.9/32 brd 203.0.113.9 scope global t0"), 1) << t0;
  EXPECT_EQ(count_lines_with(t0, "inet6 2001:db8::5/64 scope global"), 1) << t0;

  ASSERT_TRUE(flush_link_addresses(kernel_transport(), "t0").has_value());
  const std::string flushed = ip("-o addr show dev t0");
  // "inet" is a prefix of "inet6", so this single check covers both families.
  EXPECT_THAT(flushed, Not(HasSubstr("inet"))) << "IPv4, IPv6 and link-local all go";
  EXPECT_THAT(ip("-o addr show dev t1"), HasSubstr("inet 198.51.100.1/24 brd 198.51.100.255 scope global t1"));

  // Nothing left: only the dump goes out.
  EXPECT_TRUE(flush_link_addresses(kernel_transport(), "t0").has_value());
}

TEST_F(NetnsTest, AnIpv4MulticastAddressIsLeftToTheKernel) {
  const auto added = add_link_address(kernel_transport(), "t0", address("233.252.0.1/32"));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), Kind::PayloadError);
}

TEST_F(NetnsTest, MtuIsSet) {
  ASSERT_TRUE(set_link_mtu(kernel_transport(), "t0", 1380).has_value());
  // The spaces on both sides keep 1380 from matching inside a longer number.
  EXPECT_THAT(ip("-o link show t0"), HasSubstr(" mtu 1380 "));
  EXPECT_THAT(ip("-o link show t1"), Not(HasSubstr(" mtu 1380 ")));
}

TEST_F(NetnsTest, RoutesGoThroughTheLinkIntoTheirTable) {
  ASSERT_TRUE(add_route(kernel_transport(), "t0", address("192.0.2.0/24"), std::nullopt).has_value());
  ASSERT_TRUE(add_route(kernel_transport(), "t0", address("192.0.2.0/24"), std::nullopt).has_value())
      << "an existing route is fine";
  ASSERT_TRUE(add_route(kernel_transport(), "t0", address("0.0.0.0/0"), 51820).has_value());
  ASSERT_TRUE(add_route(kernel_transport(), "t0", address("2001:db8::/32"), std::nullopt).has_value());
  ASSERT_TRUE(add_route(kernel_transport(), "t0", address("::/0"), 51820).has_value());

  EXPECT_EQ(count_lines_with(ip("-d route show table main"), "unicast 192.0.2.0/24 dev t0 proto boot scope link"), 1);
  EXPECT_EQ(count_lines_with(ip("-d route show table 51820"), "unicast default dev t0 proto boot scope link"), 1);
  // The default route was meant for table 51820 only; in main it would capture the namespace's
  // ordinary traffic.
  EXPECT_THAT(ip("route show table main"), Not(HasSubstr("default")));
  EXPECT_THAT(ip("-d -6 route show table main"), HasSubstr("unicast 2001:db8::/32 dev t0 proto boot"));
  EXPECT_THAT(ip("-d -6 route show table 51820"), HasSubstr("unicast default dev t0 proto boot"));
}

TEST_F(NetnsTest, ARouteThroughAMissingLinkPassesTheLookupErrorOn) {
  const auto added = add_route(kernel_transport(), "absent0", address("192.0.2.0/24"), std::nullopt);
  ASSERT_FALSE(added.has_value());
  // The route operation looks up the link's index first. When that fails, its error is returned
  // unchanged instead of becoming AddRouteFailed.
  EXPECT_EQ(added.error().kind(), Kind::PayloadError);
}

// Runs each rule test once per IP version. GetParam() is static in GoogleTest, which lets rules()
// be static too.
class RuleTest : public NetnsTest, public ::testing::WithParamInterface<IpVersion> {
 protected:
  static std::string rules() { return ip(std::string(GetParam() == IpVersion::IPv4 ? "-4" : "-6") + " rule show"); }
};

TEST_P(RuleTest, BothRulesAreAddedAndDeleted) {
  const IpVersion version = GetParam();
  ASSERT_TRUE(add_fwmark_rule(kernel_transport(), version, 51820).has_value());
  ASSERT_TRUE(add_main_table_rule(kernel_transport(), version).has_value());
  // ip prints marks in hexadecimal and table numbers in decimal: 0xca6c is 51820, used here as
  // both mark and table.
  EXPECT_EQ(count_lines_with(rules(), "not from all fwmark 0xca6c lookup 51820"), 1) << rules();
  EXPECT_EQ(count_lines_with(rules(), "from all lookup main suppress_prefixlength 0"), 1) << rules();

  // The helper returns the rules it deleted; they are kept so that the loop below can delete them
  // a second time.
  const auto deleted = delete_tunnel_rules(version, 51820);
  EXPECT_EQ(deleted.size(), 2u);
  EXPECT_THAT(rules(), Not(HasSubstr("fwmark")));
  EXPECT_THAT(rules(), Not(HasSubstr("suppress_prefixlength")));
  EXPECT_THAT(rules(), HasSubstr("from all lookup main")) << "the default main rule stays";

  // Deleting what is not there counts as success.
  for (const auto& rule : deleted) EXPECT_TRUE(delete_rule(kernel_transport(), rule).has_value());
}

TEST_P(RuleTest, AddingARuleAgainSucceeds) {
  // Without a priority the kernel files each addition under a new one, so it
  // keeps both copies; the operation still succeeds.
  ASSERT_TRUE(add_fwmark_rule(kernel_transport(), GetParam(), 7).has_value());
  ASSERT_TRUE(add_fwmark_rule(kernel_transport(), GetParam(), 7).has_value());
  ASSERT_TRUE(add_main_table_rule(kernel_transport(), GetParam()).has_value());
  ASSERT_TRUE(add_main_table_rule(kernel_transport(), GetParam()).has_value());
  // At least one, not exactly one, because the repeated addition may leave several copies.
  EXPECT_GE(count_lines_with(rules(), "not from all fwmark 0x7 lookup 7"), 1);
  EXPECT_GE(count_lines_with(rules(), "from all lookup main suppress_prefixlength 0"), 1);
}

// The look-alike differs from our main-table rule only in its source prefix, so a deletion that
// matched too loosely could remove it instead.
TEST_P(RuleTest, AListedRuleIsDeletedItselfAndNoLookAlikeBeforeIt) {
  const bool v4 = GetParam() == IpVersion::IPv4;
  const std::string family = v4 ? "-4" : "-6";
  // Another program's rule, ahead of ours, that a deletion without a
  // priority would match first.
  const std::string look_alike =
      std::string("from ") + (v4 ? "192.0.2.0/24" : "2001:db8::/32") + " lookup main suppress_prefixlength 0";
  ASSERT_EQ(run("ip " + family + " rule add priority 100 " + look_alike).status, 0);
  ASSERT_TRUE(add_fwmark_rule(kernel_transport(), GetParam(), 51820).has_value());
  // A second copy on purpose: both must be listed and both must go.
  ASSERT_TRUE(add_fwmark_rule(kernel_transport(), GetParam(), 51820).has_value());
  ASSERT_TRUE(add_main_table_rule(kernel_transport(), GetParam()).has_value());

  const auto listed = list_rules(kernel_transport(), GetParam());
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  std::vector<PolicyRule> ours;
  for (const auto& rule : *listed) {
    EXPECT_EQ(rule.version, GetParam());
    // Selects by what a rule does. The default main rule has no prefix suppression and the
    // look-alike has a source prefix, so neither may be picked.
    if (rule.steering_mark() == 51820u || rule.is_main_table_rule()) ours.push_back(rule);
  }
  // Two mark rules and one main-table rule. This must stop the test on a mismatch, since the loop
  // below deletes whatever was selected.
  ASSERT_EQ(ours.size(), 3u) << rules();
  for (const auto& rule : ours) ASSERT_TRUE(delete_rule(kernel_transport(), rule).has_value());
  EXPECT_THAT(rules(), Not(HasSubstr("fwmark")));
  // The one suppressing rule left is the look-alike, which the next check confirms by its
  // priority, 100.
  EXPECT_EQ(count_lines_with(rules(), "suppress_prefixlength 0"), 1) << rules();
  EXPECT_EQ(count_lines_with(rules(), "100:\t" + look_alike), 1) << rules();
  EXPECT_TRUE(delete_rule(kernel_transport(), ours.front()).has_value()) << "a rule gone already counts as deleted";
}

INSTANTIATE_TEST_SUITE_P(Versions, RuleTest, ::testing::Values(IpVersion::IPv4, IpVersion::IPv6),
                         [](const auto& test) { return test.param == IpVersion::IPv4 ? "IPv4" : "IPv6"; });

// Depends on a kernel without WireGuard support; where the link type exists, the creation would
// succeed and this test would fail.
TEST_F(NetnsTest, WireGuardLinksAreRefusedByThisKernelAndReported) {
  const auto created = create_wireguard_link(kernel_transport(), "wg0");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), Kind::CreateLinkFailed);
}

TEST_F(NetnsTest, CreatingOverALinkOfAnotherKindLeavesItAsItWas) {
  // The address is a witness: had the link been deleted and created again under the same name, it
  // would be gone.
  ASSERT_EQ(run("ip address add 192.0.2.9/24 dev t0").status, 0);
  const auto created = create_wireguard_link(kernel_transport(), "t0");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().display(), "Interface t0 exists and is not a WireGuard link (link kind \"ifb\")");
  EXPECT_THAT(ip("-o address show dev t0"), HasSubstr("192.0.2.9/24"));
  EXPECT_THAT(ip("-d link show dev t0"), HasSubstr("ifb"));

  // The loopback link reports no kind at all, which takes the other branch of the error text.
  const auto loopback = create_wireguard_link(kernel_transport(), "lo");
  ASSERT_FALSE(loopback.has_value());
  EXPECT_EQ(loopback.error().display(), "Interface lo exists and is not a WireGuard link (no link kind)");
  EXPECT_EQ(get_link_kind(kernel_transport(), "t1").value(), std::optional<std::string>("ifb"));
}

// t1 is an ifb link, so its removal shows that deletion goes by name and does not check the kind.
TEST_F(NetnsTest, DeletingRemovesTheLinkByName) {
  ASSERT_TRUE(delete_wireguard_link(kernel_transport(), "t1").has_value());
  EXPECT_NE(run("ip link show t1").status, 0);
  const auto again = delete_wireguard_link(kernel_transport(), "t1");
  ASSERT_FALSE(again.has_value());
  // Deleting a missing link is an error, unlike deleting a missing rule, and it is reported as
  // DeleteLinkFailed rather than as the kernel's own code.
  EXPECT_EQ(again.error().kind(), Kind::DeleteLinkFailed);
}

// Mixes calls that succeed with calls that fail, because an early return is where a socket is
// easily left open. Results are discarded since only the descriptor count matters; twenty rounds
// would make even one leak per round plain.
TEST_F(NetnsTest, NoDescriptorOutlivesAnOperation) {
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    (void)get_link_index(kernel_transport(), "t0");
    (void)get_link_index(kernel_transport(), "absent0");
    (void)add_link_address(kernel_transport(), "t0", address("192.0.2.5/24"));
    (void)flush_link_addresses(kernel_transport(), "t0");
    (void)add_route(kernel_transport(), "absent0", address("192.0.2.0/24"), std::nullopt);
    (void)list_rules(kernel_transport(), IpVersion::IPv4);
    (void)get_host(kernel_transport(), "t0");  // no WireGuard family here: the controller says ENOENT
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment and deletes it, so this pointer must not be deleted.
const auto* const guard = ::testing::AddGlobalTestEnvironment(new FreshNamespaceGuard);

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
