// Link operations: create, delete, index lookup, MTU.

#include <linux/if.h>
#include <linux/if_link.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gmock/gmock.h>

#include "netlink_fixture.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = NetlinkTransportError::Kind;

// The tests queue the fake kernel's answers before the call, in the order the requests will be
// sent, and then check the result, the bytes sent and the log lines.
class LinkTest : public NetlinkTest {
 protected:
  // IFLA_IFNAME = name, IFLA_LINKINFO { IFLA_INFO_KIND = "wireguard" }.
  static void expect_names_wireguard_link(const Request& request, std::string_view name) {
    // Checks the count and order first, because the lines below index into the attributes. A
    // failed ASSERT leaves this helper only; the calling test continues.
    ASSERT_THAT(request.attribute_types(), ElementsAre(IFLA_IFNAME, IFLA_LINKINFO));
    EXPECT_EQ(request.attributes[0].payload, text(name));
    const auto linkinfo = request.attributes[1].children();
    ASSERT_EQ(linkinfo.size(), 1u);
    EXPECT_EQ(linkinfo[0].type, IFLA_INFO_KIND);
    EXPECT_EQ(linkinfo[0].payload, text("wireguard"));
  }
};

// The length 60 is 16 for nlmsghdr, 16 for ifinfomsg, 8 for the name and 20 for the nest. The
// kind's length of 14 leaves out its two padding bytes, while the nest's 20 includes them. The
// flags 0x605 are request, ack, exclusive and create; the exclusive bit is what makes an existing
// link come back as EEXIST.
TEST_F(LinkTest, CreateSendsAnUpWireGuardLinkExclusively) {
  answer_ack();
  ASSERT_TRUE(create_wireguard_link(kernel, "wg0").has_value());
  // The whole request, byte for byte.
  const Bytes expected = concat({
      u32(60),
      u16(RTM_NEWLINK),
      u16(0x605),
      u32(0),
      u32(0),  // nlmsghdr
      Bytes{0, 0},
      u16(0),
      u32(0),
      u32(IFF_UP),
      u32(IFF_UP),  // ifinfomsg
      u16(8),
      u16(IFLA_IFNAME),
      text("wg0"),  // "wg0\0"
      u16(20),
      u16(IFLA_LINKINFO | NLA_F_NESTED),  // nest
      u16(14),
      u16(IFLA_INFO_KIND),
      text("wireguard"),
      Bytes{0, 0},
  });
  ASSERT_EQ(kernel.sent().size(), 1u);
  EXPECT_EQ(kernel.sent()[0], expected);
  EXPECT_EQ(kernel.channels()[0].protocol, NETLINK_ROUTE);
}

// The kernel's RTM_NEWLINK for a link named "wg0" with `linkinfo` (none:
// no IFLA_LINKINFO at all, as for a physical device or the loopback).
Bytes link_reply(std::optional<Bytes> linkinfo) {
  ifinfomsg info{};
  info.ifi_index = 9;
  Bytes body = concat({raw(info), attr(IFLA_IFNAME, text("wg0")), attr(IFLA_MTU, u32(1420))});
  // The argument is a complete IFLA_LINKINFO attribute, header included, and is appended as it
  // stands.
  if (linkinfo) body = concat({body, *linkinfo});
  return message(RTM_NEWLINK, body);
}

// Adds an IFLA_INFO_DATA after the kind, so the reader has to pick the kind out by its type.
Bytes linkinfo_of_kind(std::string_view kind) {
  return nest(IFLA_LINKINFO, {attr(IFLA_INFO_KIND, text(kind)), nest(IFLA_INFO_DATA, {attr(1, u32(0))})});
}

TEST_F(LinkTest, CreateUsesAnExistingLinkOnlyAfterReadingItsKind) {
  // The first answer refuses the creation, the second serves the question about the link's kind.
  answer_error(-EEXIST);
  answer_data({link_reply(linkinfo_of_kind("wireguard"))});
  ASSERT_TRUE(create_wireguard_link(kernel, "wg0").has_value());
  EXPECT_THAT(errors(), IsEmpty());
  // The kind is asked by name alone, so the kernel cannot filter by kind.
  ASSERT_EQ(kernel.sent().size(), 2u);
  // The length 40 is two 16-byte headers and 8 for the name. The flags 0x5 are request and ack,
  // without dump, so one link is asked for.
  const Bytes expected = concat({
      u32(40),
      u16(RTM_GETLINK),
      u16(0x5),
      u32(0),
      u32(0),        // nlmsghdr
      Bytes(16, 0),  // ifinfomsg
      u16(8),
      u16(IFLA_IFNAME),
      text("wg0"),
  });
  EXPECT_EQ(kernel.sent()[1], expected);
}

struct ForeignLinkCase {
  // Becomes the end of the test's name, where GoogleTest accepts no spaces or punctuation.
  const char* name;
  // The whole IFLA_LINKINFO attribute, or nullopt for a link that reports none.
  std::optional<Bytes> linkinfo;
  std::string display;
};

class ForeignLinkTest : public LinkTest, public ::testing::WithParamInterface<ForeignLinkCase> {};

TEST_P(ForeignLinkTest, CreateRefusesItAndSendsNothingMore) {
  answer_error(-EEXIST);
  answer_data({link_reply(GetParam().linkinfo)});
  const auto created = create_wireguard_link(kernel, "wg0");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), Kind::NotWireGuardLink);
  EXPECT_EQ(created.error().display(), GetParam().display);
  // The log line carries the operation in front; the error handed to the caller does not.
  EXPECT_THAT(errors(), ElementsAre("Failed to create WireGuard interface: " + GetParam().display));
  // The two requests are the refused creation and the question about the kind, so nothing that
  // would change the foreign link was sent.
  EXPECT_EQ(kernel.sent().size(), 2u);
}

// The last two cases arrive at "no link kind" by different ways: no IFLA_LINKINFO at all, and one
// that holds only some other attribute.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignLinkTest,
    ::testing::Values(
        ForeignLinkCase{"Dummy", linkinfo_of_kind("dummy"),
                        "Interface wg0 exists and is not a WireGuard link (link kind \"dummy\")"},
        ForeignLinkCase{"Bridge", linkinfo_of_kind("bridge"),
                        "Interface wg0 exists and is not a WireGuard link (link kind \"bridge\")"},
        ForeignLinkCase{"Physical", std::nullopt, "Interface wg0 exists and is not a WireGuard link (no link kind)"},
        ForeignLinkCase{"LinkinfoWithoutKind", nest(IFLA_LINKINFO, {attr(IFLA_INFO_SLAVE_KIND, text("bridge"))}),
                        "Interface wg0 exists and is not a WireGuard link (no link kind)"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(LinkTest, CreateFailsWhenTheExistingLinksKindCannotBeRead) {
  answer_error(-EEXIST);
  answer_error(-ENODEV);  // gone in between
  // The caller gets the general kind, and the reason for the failed lookup is kept in the log
  // line. The creation is not tried again although the link has gone.
  EXPECT_EQ(create_wireguard_link(kernel, "wg0").error(), NetlinkTransportError(Kind::CreateLinkFailed));
  EXPECT_THAT(errors(), ElementsAre("Failed to create WireGuard interface: Netlink payload error: No such device (os "
                                    "error 19)"));

  answer_error(-EEXIST);  // a kind without its NUL byte
  answer_data({link_reply(nest(IFLA_LINKINFO, {attr(IFLA_INFO_KIND, Bytes{'w', 'g'})}))});
  // An unterminated kind counts as a failed read, so the result is CreateLinkFailed and not
  // NotWireGuardLink with a kind of "wg".
  EXPECT_EQ(create_wireguard_link(kernel, "wg0").error(), NetlinkTransportError(Kind::CreateLinkFailed));
}

TEST_F(LinkTest, WireGuardLinkNamesComeFromALinkDump) {
  // Without a kind the message has no IFLA_LINKINFO. NLM_F_MULTI marks it as one part of a dump,
  // which goes on until the done message.
  auto link = [](int index, const char* name, std::optional<std::string_view> kind) {
    ifinfomsg info{};
    info.ifi_index = index;
    Bytes body = concat({raw(info), attr(IFLA_IFNAME, text(name))});
    if (kind) body = concat({body, linkinfo_of_kind(*kind)});
    return message(RTM_NEWLINK, body, NLM_F_MULTI);
  };
  // The dump is spread over two datagrams with a WireGuard link in each, so stopping after the
  // first would lose wg1. "lo" has no kind and "br0" a different one; both must be left out.
  kernel.answer({datagram({link(1, "lo", std::nullopt), link(2, "wg0", "wireguard")}),
                 datagram({link(3, "br0", "bridge"), link(4, "wg1", "wireguard"), done()})});
  const auto names = wireguard_link_names(kernel);
  ASSERT_TRUE(names.has_value()) << names.error().debug();
  EXPECT_THAT(*names, ElementsAre("wg0", "wg1"));
  // Just the two 16-byte headers, 32 bytes with no attribute to filter by. The flags 0x301 are
  // request and dump.
  const Bytes expected = concat({u32(32), u16(RTM_GETLINK), u16(0x301), u32(0), u32(0), Bytes(16, 0)});
  ASSERT_EQ(kernel.sent().size(), 1u);
  EXPECT_EQ(kernel.sent()[0], expected);
}

TEST_F(LinkTest, CreateReportsOtherFailuresAsCreateLinkFailed) {
  // An error other than EEXIST does not lead to a question about the kind. The errno appears in
  // the log, while the caller sees only CreateLinkFailed.
  answer_error(-EOPNOTSUPP);
  const auto created = create_wireguard_link(kernel, "wg0");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), NetlinkTransportError(Kind::CreateLinkFailed));
  EXPECT_THAT(errors(), ElementsAre("Failed to create WireGuard interface: Netlink payload error: Operation not "
                                    "supported (os error 95)"));
}

TEST_F(LinkTest, DeleteSendsTheNamedLinkWithAZeroHeader) {
  answer_ack();
  ASSERT_TRUE(delete_wireguard_link(kernel, "wg7").has_value());
  const Request request = sent(0, sizeof(ifinfomsg));
  EXPECT_EQ(request.header.nlmsg_type, RTM_DELLINK);
  EXPECT_EQ(request.header.nlmsg_flags, 0x5);
  // A zero header means index 0, which leaves the name attribute to select the link.
  EXPECT_EQ(request.family_header, Bytes(16, 0));
  expect_names_wireguard_link(request, "wg7");
}

TEST_F(LinkTest, DeleteOfAMissingLinkFails) {
  answer_error(-ENODEV);
  const auto deleted = delete_wireguard_link(kernel, "wg0");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), NetlinkTransportError(Kind::DeleteLinkFailed));
  EXPECT_THAT(errors(), ElementsAre("Failed to delete WireGuard interface: Netlink payload error: No such device (os "
                                    "error 19)"));
}

TEST_F(LinkTest, DeleteDoesNotTolerateNotFound) {
  // ENOENT has its own engine error, "No such file", separate from the payload error of the test
  // above. Deletion turns both into DeleteLinkFailed.
  answer_error(-ENOENT);
  EXPECT_EQ(delete_wireguard_link(kernel, "wg0").error(), NetlinkTransportError(Kind::DeleteLinkFailed));
  EXPECT_THAT(errors(), ElementsAre("Failed to delete WireGuard interface: No such file"));
}

TEST_F(LinkTest, IndexComesFromTheFirstNewLinkReply) {
  ifaddrmsg address{};
  ifinfomsg first{};
  first.ifi_index = 12;
  ifinfomsg second{};
  second.ifi_index = 13;
  // A no-op and an address message come before the links, so the lookup has to go by message type.
  // Of the two link replies the first counts, giving 12 and not 13.
  answer_data({noop(), message(RTM_NEWADDR, raw(address)), message(RTM_NEWLINK, raw(first)),
               message(RTM_NEWLINK, raw(second))});
  const auto index = get_link_index(kernel, "wg0");
  ASSERT_TRUE(index.has_value()) << index.error().debug();
  EXPECT_EQ(*index, 12u);
  // Only the no-op is worth a line; other rtnetlink replies pass silently.
  EXPECT_THAT(debugs(), ElementsAre("unknown nlmsg response"));

  const Request request = sent(0, sizeof(ifinfomsg));
  EXPECT_EQ(request.header.nlmsg_type, RTM_GETLINK);
  EXPECT_EQ(request.header.nlmsg_flags, 0x5);
  EXPECT_EQ(request.family_header, Bytes(16, 0));
  expect_names_wireguard_link(request, "wg0");
}

// An acknowledgement with no link before it is a success holding an empty optional, so callers
// must check for both an error and a missing index.
TEST_F(LinkTest, IndexIsNoneWithoutNewLinkReply) {
  answer_ack();
  const auto index = get_link_index(kernel, "wg0");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, std::nullopt);
}

TEST_F(LinkTest, IndexLookupPassesKernelErrorsOn) {
  answer_error(-ENODEV);
  const auto index = get_link_index(kernel, "wg0");
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().kind(), Kind::PayloadError);
  // Unlike create and delete, the lookup writes no error line and keeps the engine's error kind,
  // leaving the report to its caller.
  EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(LinkTest, MtuIsSetOnTheLinksIndex) {
  // Setting the MTU takes two requests: the first finds the index by name, the second uses it.
  answer_link_index(9);
  answer_ack();
  ASSERT_TRUE(set_link_mtu(kernel, "wg0", 1420).has_value());
  ASSERT_EQ(kernel.sent().size(), 2u);
  // Message 0 is the lookup, so the change itself is message 1.
  const Request request = sent(1, sizeof(ifinfomsg));
  EXPECT_EQ(request.header.nlmsg_type, RTM_SETLINK);
  EXPECT_EQ(request.header.nlmsg_flags, 0x5);
  ifinfomsg expected{};
  expected.ifi_index = 9;
  // Apart from the index the header is zero, flags and change mask included, so the request does
  // not ask for a change to the link's up state.
  EXPECT_EQ(request.family_header, raw(expected));
  ASSERT_THAT(request.attribute_types(), ElementsAre(IFLA_MTU));
  EXPECT_EQ(request.attributes[0].payload, u32(1420));
}

TEST_F(LinkTest, MtuOfAnUnknownLinkSendsNothingMore) {
  // The lookup gets an acknowledgement and no link, hence no index. The call then reports success
  // without sending RTM_SETLINK, so success alone does not prove that an MTU was set.
  answer_ack();
  EXPECT_TRUE(set_link_mtu(kernel, "wg0", 1420).has_value());
  EXPECT_EQ(kernel.sent().size(), 1u);
}

TEST_F(LinkTest, MtuFailurePassesTheEngineErrorOn) {
  answer_link_index(9);
  answer_error(-EINVAL);
  // The value passes through to the kernel, whose EINVAL comes back with its PayloadError kind and
  // without a log line.
  const auto set = set_link_mtu(kernel, "wg0", 70000);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), Kind::PayloadError);
  EXPECT_THAT(errors(), IsEmpty());
}

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
