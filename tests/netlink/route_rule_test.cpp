// Routes and the four policy-rule operations.

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gmock/gmock.h>

#include "netlink_fixture.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "support/numbered_peers.hpp"

namespace orvanel_nuvrel::netlink::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = NetlinkTransportError::Kind;

IpAddrMask address(std::string_view text) { return *IpAddrMask::parse(text); }

// One row of the route table below. The destination goes in as text, and the family and bytes it
// must turn into on the wire stand beside it.
struct RouteCase {
  std::string name;
  std::string destination;
  // Empty means that no RTA_TABLE attribute may be sent at all, not that the main table is named
  // in one.
  std::optional<std::uint32_t> table;
  std::uint8_t family;
  // The expected RTA_DST payload: 4 bytes for IPv4, 16 for IPv6. The prefix length is not part of
  // it, as it travels in rtm_dst_len.
  Bytes dst;
};

// Runs one body over all RouteCase rows. The answers are queued first, then add_route runs against
// the fake kernel, and the recorded request is taken apart into netlink header, rtmsg and
// attributes.
class RouteTest : public NetlinkTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, SendsTheRouteThroughTheLink) {
  // Answers are used in the order they are queued: this one serves the lookup that turns "wg0"
  // into index 6, the acknowledgement after it serves the route itself.
  answer_link_index(6);
  answer_ack();
  ASSERT_TRUE(add_route(kernel, "wg0", address(GetParam().destination), GetParam().table).has_value());
  // Two messages went out, the link lookup at index 0 and the route at index 1. This has to be an
  // ASSERT because the next step reads index 1.
  ASSERT_EQ(kernel.sent().size(), 2u);

  const Request request = sent(1, sizeof(rtmsg));
  EXPECT_EQ(request.header.nlmsg_type, RTM_NEWROUTE);
  EXPECT_EQ(request.header.nlmsg_flags, 0x605);
  // Starts zeroed because the whole struct is compared byte for byte: the fields not set here,
  // such as the source length and the flags, must be zero in the request too.
  rtmsg expected{};
  expected.rtm_family = GetParam().family;
  expected.rtm_dst_len = address(GetParam().destination).cidr;
  expected.rtm_table = RT_TABLE_MAIN;  // also when RTA_TABLE names another
  expected.rtm_protocol = RTPROT_BOOT;
  // Link scope fits a route without a gateway: the attribute lists below allow an output interface
  // and a destination, but no RTA_GATEWAY.
  expected.rtm_scope = RT_SCOPE_LINK;
  expected.rtm_type = RTN_UNICAST;
  EXPECT_EQ(request.family_header, raw(expected));
  if (GetParam().table) {
    // Checks number and order of the attributes, and stops on a mismatch, because the payload
    // checks below go by position.
    ASSERT_THAT(request.attribute_types(), ElementsAre(RTA_OIF, RTA_DST, RTA_TABLE));
    // The 32-bit attribute is needed for a table such as 51820, which does not fit the 8-bit
    // rtm_table. Table 7 would fit, yet it is sent the same way.
    EXPECT_EQ(request.attributes[2].payload, u32(*GetParam().table));
  } else {
    ASSERT_THAT(request.attribute_types(), ElementsAre(RTA_OIF, RTA_DST));
  }
  // The 6 is the index given by the queued lookup answer, which shows that the route uses the
  // result of the lookup.
  EXPECT_EQ(request.attributes[0].payload, u32(6));
  EXPECT_EQ(request.attributes[1].payload, GetParam().dst);
}

// The rows cover both families, with and without a table of their own. HostBitsKept pins that the
// address is sent as given and not masked down to 198.51.100.0. The two default routes show that a
// /0 destination still carries its full-length address of zero bytes instead of leaving RTA_DST
// out.
INSTANTIATE_TEST_SUITE_P(
    Destinations, RouteTest,
    ::testing::Values(RouteCase{"DefaultIntoItsTable", "0.0.0.0/0", 51820u, AF_INET, Bytes{0, 0, 0, 0}},
                      RouteCase{"MainTable", "192.0.2.0/24", std::nullopt, AF_INET, Bytes{192, 0, 2, 0}},
                      RouteCase{"HostBitsKept", "198.51.100.77/24", std::nullopt, AF_INET, Bytes{198, 51, 100, 77}},
                      RouteCase{"Ipv6", "2001:db8::/32", std::nullopt, AF_INET6,
                                Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      RouteCase{"Ipv6DefaultIntoItsTable", "::/0", 7u, AF_INET6, Bytes(16, 0)}),
    [](const auto& test) { return test.param.name; });

// The messages of one datagram the engine sent, back to back.
std::vector<Request> messages_of(const Bytes& sent_datagram) {
  std::vector<Request> requests;
  for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= sent_datagram.size();) {
    nlmsghdr header;
    std::memcpy(&header, sent_datagram.data() + offset, sizeof header);
    const Bytes one(sent_datagram.begin() + static_cast<std::ptrdiff_t>(offset),
                    sent_datagram.begin() + static_cast<std::ptrdiff_t>(offset + header.nlmsg_len));
    requests.push_back(parse_request(one, sizeof(rtmsg)));
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return requests;
}

// `count` acknowledgements, one datagram each, as the kernel sends them.
std::vector<Bytes> acks(std::size_t count) { return std::vector<Bytes>(count, datagram({ack()})); }

TEST_F(NetlinkTest, ManyRoutesGoInBatchesAfterOneLinkLookUpOnOneSocket) {
  const auto routes = numbered_ipv6_hosts(70);
  answer_link_index(6);
  kernel.answer(acks(64));
  kernel.answer(acks(6));
  ASSERT_TRUE(add_routes(kernel, "wg0", routes, std::nullopt).has_value());

  ASSERT_EQ(kernel.channels().size(), 1u);
  EXPECT_TRUE(kernel.channels()[0].closed);
  const auto& sent = kernel.channels()[0].sent;
  ASSERT_EQ(sent.size(), 3u);  // the look-up, then two batches
  EXPECT_EQ(parse_request(sent[0], sizeof(ifinfomsg)).header.nlmsg_type, RTM_GETLINK);
  const auto first = messages_of(sent[1]);
  const auto second = messages_of(sent[2]);
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(second.size(), 6u);
  std::vector<Request> all = first;
  all.insert(all.end(), second.begin(), second.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Each message is the one add_route sends alone.
    EXPECT_EQ(all[i].header.nlmsg_type, RTM_NEWROUTE);
    EXPECT_EQ(all[i].header.nlmsg_flags, 0x605);
    ASSERT_THAT(all[i].attribute_types(), ElementsAre(RTA_OIF, RTA_DST));
    EXPECT_EQ(all[i].attributes[0].payload, u32(6));
    const auto octets = routes[i].ip.octets();
    EXPECT_EQ(all[i].attributes[1].payload, Bytes(octets.begin(), octets.end()));
  }
  EXPECT_EQ(kernel.channels()[0].receives, 1u + 70u);
}

TEST_F(NetlinkTest, AnExistingRouteInABatchCountsAsAdded) {
  answer_link_index(6);
  kernel.answer({datagram({ack()}), datagram({error(-EEXIST)}), datagram({ack()})});
  EXPECT_TRUE(add_routes(kernel, "wg0", numbered_ipv6_hosts(3), std::nullopt).has_value());
  EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(NetlinkTest, ARefusedRouteInABatchFailsTheCallAfterEveryAcknowledgementIsRead) {
  answer_link_index(6);
  kernel.answer({datagram({ack()}), datagram({error(-ENETDOWN)}), datagram({ack()})});
  answer_ack();  // a next batch: never sent
  const auto added = add_routes(kernel, "wg0", numbered_ipv6_hosts(3), std::nullopt);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), Kind::AddRouteFailed);
  EXPECT_EQ(kernel.channels()[0].receives, 1u + 3u);
  EXPECT_EQ(kernel.sent().size(), 2u);
  EXPECT_THAT(errors(), ElementsAre("Failed to add WireGuard interface route: Netlink payload error: Network is down "
                                    "(os error 100)"));
}

TEST_F(NetlinkTest, NoRoutesSendNothingAfterTheLookUp) {
  answer_link_index(6);
  EXPECT_TRUE(add_routes(kernel, "wg0", {}, std::nullopt).has_value());
  EXPECT_EQ(kernel.sent().size(), 1u);
}

// Adding a route twice must succeed: EEXIST from the kernel is turned into success, and nothing
// reaches the error log.
TEST_F(NetlinkTest, AnExistingRouteCountsAsAdded) {
  answer_link_index(6);
  answer_error(-EEXIST);
  EXPECT_TRUE(add_route(kernel, "wg0", address("192.0.2.0/24"), std::nullopt).has_value());
  EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(NetlinkTest, AFailedRouteIsLoggedAndReportedAsAddRouteFailed) {
  answer_link_index(6);
  // Errors are queued as negative errno values, as netlink carries them. The log shows the
  // positive number, here 100.
  answer_error(-ENETDOWN);
  const auto added = add_route(kernel, "wg0", address("192.0.2.0/24"), std::nullopt);
  ASSERT_FALSE(added.has_value());
  // The returned error holds just the kind. The cause given by the kernel is found in the log line
  // checked next.
  EXPECT_EQ(added.error(), NetlinkTransportError(Kind::AddRouteFailed));
  EXPECT_THAT(errors(), ElementsAre("Failed to add WireGuard interface route: Netlink payload error: Network is down "
                                    "(os error 100)"));
}

TEST_F(NetlinkTest, ARouteWithoutLinkIndexFailsWithoutSending) {
  // A bare acknowledgement answers the lookup without describing a link, so add_route gets no
  // index although the kernel reported no error.
  answer_ack();
  const auto added = add_route(kernel, "wg9", address("192.0.2.0/24"), std::nullopt);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), NetlinkTransportError(Kind::AddRouteFailed));
  EXPECT_THAT(errors(), ElementsAre("Failed to add WireGuard interface route interface wg9 index not found"));
  // The single message is the lookup. Without an index for RTA_OIF the route request is not sent.
  EXPECT_EQ(kernel.sent().size(), 1u);
}

// Here the lookup itself is refused. The caller gets PayloadError as it came, not AddRouteFailed,
// and no log line is written, unlike the case above where the lookup succeeds but finds nothing.
TEST_F(NetlinkTest, ARouteLookupErrorPassesUnchangedAndUnlogged) {
  answer_error(-ENODEV);
  const auto added = add_route(kernel, "wg0", address("192.0.2.0/24"), std::nullopt);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), Kind::PayloadError);
  EXPECT_THAT(errors(), IsEmpty());
}

// One row per rule operation: the call to make, then the netlink header, the rule header and the
// attributes it must produce.
struct RuleCase {
  std::string name;
  // Wraps the call in one common signature, so that operations with different arguments fit the
  // same table. The lambda fixes the IP version and, where there is one, the mark.
  std::function<Result<void>(Transport&)> operation;
  std::uint16_t type;
  // The netlink message flags. The flags of the rule itself, such as FIB_RULE_INVERT, are in
  // rule_flags.
  std::uint16_t flags;
  std::uint8_t family;
  std::uint32_t rule_flags;
  // The 8-bit table field of the rule header. It is 0 in the fwmark rows, where the table number
  // is sent as FRA_TABLE.
  std::uint8_t table;
  std::uint8_t action;
  // Type and payload in sending order. The order counts, since the whole vector is compared.
  std::vector<std::pair<std::uint16_t, Bytes>> attributes;
};

// Shares one body among the rule additions. Unlike a route, a rule needs no link index, so one
// acknowledgement is queued and exactly one message is expected.
class RuleTest : public NetlinkTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleTest, SendsTheRuleHeaderAndAttributes) {
  answer_ack();
  ASSERT_TRUE(GetParam().operation(kernel).has_value());
  ASSERT_EQ(kernel.sent().size(), 1u);
  const Request request = sent(0, sizeof(fib_rule_hdr));
  EXPECT_EQ(request.header.nlmsg_type, GetParam().type);
  EXPECT_EQ(request.header.nlmsg_flags, GetParam().flags);
  // Zeroed first, so that the comparison also demands zero for address lengths and TOS, which
  // would otherwise narrow the rule.
  fib_rule_hdr expected{};
  expected.family = GetParam().family;
  expected.flags = GetParam().rule_flags;
  expected.table = GetParam().table;
  expected.action = GetParam().action;
  EXPECT_EQ(request.family_header, raw(expected));
  std::vector<std::pair<std::uint16_t, Bytes>> attributes;
  // Reduces the parsed attributes to the pairs held in RuleCase, so that a missing, extra or
  // reordered attribute fails the one comparison below.
  for (const auto& attribute : request.attributes) attributes.emplace_back(attribute.type, attribute.payload);
  EXPECT_EQ(attributes, GetParam().attributes);
}

// In the fwmark rows 51820 appears twice because the mark is also the number of the table looked
// up; with FIB_RULE_INVERT the rule applies to packets that do not carry the mark. The main table
// rule names its table in the header alone, as RT_TABLE_MAIN fits 8 bits, and its suppressed
// prefix length of 0 makes the kernel pass over default routes found there.
INSTANTIATE_TEST_SUITE_P(
    Operations, RuleTest,
    ::testing::Values(RuleCase{"AddFwmarkIpv4",
                               [](Transport& kernel) { return add_fwmark_rule(kernel, IpVersion::IPv4, 51820); },
                               RTM_NEWRULE,
                               0x605,
                               AF_INET,
                               FIB_RULE_INVERT,
                               0,
                               FR_ACT_TO_TBL,
                               {{FRA_FWMARK, u32(51820)}, {FRA_TABLE, u32(51820)}}},
                      RuleCase{"AddFwmarkIpv6",
                               [](Transport& kernel) { return add_fwmark_rule(kernel, IpVersion::IPv6, 51820); },
                               RTM_NEWRULE,
                               0x605,
                               AF_INET6,
                               FIB_RULE_INVERT,
                               0,
                               FR_ACT_TO_TBL,
                               {{FRA_FWMARK, u32(51820)}, {FRA_TABLE, u32(51820)}}},
                      RuleCase{"AddMainTable",
                               [](Transport& kernel) { return add_main_table_rule(kernel, IpVersion::IPv4); },
                               RTM_NEWRULE,
                               0x605,
                               AF_INET,
                               0,
                               RT_TABLE_MAIN,
                               FR_ACT_TO_TBL,
                               {{FRA_SUPPRESS_PREFIXLEN, u32(0)}}}),
    [](const auto& test) { return test.param.name; });

// One row per operation, with an answer that counts as success and one that must fail. Both are
// negative errno values.
struct RuleFailureCase {
  std::string name;
  std::function<Result<void>(Transport&)> operation;
  std::int32_t tolerated;
  std::int32_t failing;
  Kind failure;
  // The complete log line for the failing answer, prefix and cause included.
  std::string logged;
};

// Calls the same operation twice on one fake kernel, first with the tolerated answer, then with
// the failing one.
class RuleFailureTest : public NetlinkTest, public ::testing::WithParamInterface<RuleFailureCase> {};

TEST_P(RuleFailureTest, ToleratesItsOneAnswerAndReportsTheRest) {
  answer_error(GetParam().tolerated);
  EXPECT_TRUE(GetParam().operation(kernel).has_value());
  // Has to be checked before the second call: with the log still empty here, the one line found at
  // the end must stem from the failing answer.
  EXPECT_THAT(errors(), IsEmpty());

  answer_error(GetParam().failing);
  const auto result = GetParam().operation(kernel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), NetlinkTransportError(GetParam().failure));
  EXPECT_THAT(errors(), ElementsAre(GetParam().logged));
}

// EEXIST is tolerated, as the rule wanted is then in place. The failing rows also cover two ways
// the cause is worded: ENOENT is logged as the short "No such file", while EAFNOSUPPORT gets the
// full text with its error number.
INSTANTIATE_TEST_SUITE_P(
    Operations, RuleFailureTest,
    ::testing::Values(
        RuleFailureCase{"AddFwmark", [](Transport& kernel) { return add_fwmark_rule(kernel, IpVersion::IPv4, 1); },
                        -EEXIST, -ENOENT, Kind::AddRuleFailed, "Failed to add fwmark rule: No such file"},
        RuleFailureCase{"AddMainTable", [](Transport& kernel) { return add_main_table_rule(kernel, IpVersion::IPv6); },
                        -EEXIST, -EAFNOSUPPORT, Kind::AddRuleFailed,
                        "Failed to add main table rule: Netlink payload error: Address family not supported by "
                        "protocol (os error 97)"}),

    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
