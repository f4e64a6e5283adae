// Address operations: adding one address, flushing all of a link's.

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <sys/socket.h>

#include <cerrno>

#include <gmock/gmock.h>

#include "netlink_fixture.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = NetlinkTransportError::Kind;

// Gives the address in network byte order, the form in which attribute payloads are compared.
// EXPECT is used because a fatal ASSERT can stand only in functions that return void.
Bytes ipv4(const char* text) {
  Bytes bytes(4);
  EXPECT_EQ(inet_pton(AF_INET, text, bytes.data()), 1);
  return bytes;
}

Bytes ipv6(const char* text) {
  Bytes bytes(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1);
  return bytes;
}

// The text has to be valid, as the parsed value is taken whatever the check above it reports.
IpAddrMask address(std::string_view text) {
  auto parsed = IpAddrMask::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// Family and prefix are the values expected in the ifaddrmsg header; attributes lists type and raw
// payload in the order they must be sent.
struct AddCase {
  std::string name;
  std::string address;
  std::uint8_t family;
  std::uint8_t prefix;
  std::vector<std::pair<std::uint16_t, Bytes>> attributes;
};

// Adds the parameter through WithParamInterface, because NetlinkTest is already a fixture and
// TestWithParam would bring in a second Test base.
class AddAddressTest : public NetlinkTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddAddressTest, SendsTheAttributesTheAddressCallsFor) {
  // Answers are consumed in the order of the requests: the first resolves "wg0" to index 5, the
  // second acknowledges the new address. So sent(0) is the lookup and sent(1) the request under
  // test.
  answer_link_index(5);
  answer_ack();
  ASSERT_TRUE(add_link_address(kernel, "wg0", address(GetParam().address)).has_value());
  ASSERT_EQ(kernel.sent().size(), 2u);

  const Request request = sent(1, sizeof(ifaddrmsg));
  EXPECT_EQ(request.header.nlmsg_type, RTM_NEWADDR);
  // 0x505 is REQUEST (0x1), ACK (0x4), REPLACE (0x100) and CREATE (0x400), so an address that
  // already exists is replaced instead of being refused, as EXCL would have it.
  EXPECT_EQ(request.header.nlmsg_flags, 0x505);
  const auto header = request.family<ifaddrmsg>();
  EXPECT_EQ(header.ifa_family, GetParam().family);
  EXPECT_EQ(header.ifa_prefixlen, GetParam().prefix);
  EXPECT_EQ(header.ifa_flags, 0);
  EXPECT_EQ(header.ifa_scope, RT_SCOPE_UNIVERSE);
  EXPECT_EQ(header.ifa_index, 5u);
  // Copied into pairs so that one comparison covers types, payloads, order and any extra
  // attribute.
  std::vector<std::pair<std::uint16_t, Bytes>> attributes;
  for (const auto& attribute : request.attributes) attributes.emplace_back(attribute.type, attribute.payload);
  EXPECT_EQ(attributes, GetParam().attributes);
}

// The broadcast address sets every host bit: with /26 the last six bits of 77 become ones, giving
// 127. With /32 there are no host bits and it equals the address; with /0 it is 255.255.255.255.
// An IPv6 multicast address goes into IFA_MULTICAST alone, and an IPv4 one, whose first octet is
// 224 to 239, is sent with no attributes.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddAddressTest,
    ::testing::Values(
        AddCase{
            "Ipv4Slash24",
            "192.0.2.5/24",
            AF_INET,
            24,
            {{IFA_ADDRESS, ipv4("192.0.2.5")}, {IFA_LOCAL, ipv4("192.0.2.5")}, {IFA_BROADCAST, ipv4("192.0.2.255")}}},
        AddCase{"Ipv4Slash26",
                "198.51.100.77/26",
                AF_INET,
                26,
                {{IFA_ADDRESS, ipv4("198.51.100.77")},
                 {IFA_LOCAL, ipv4("198.51.100.77")},
                 {IFA_BROADCAST, ipv4("198.51.100.127")}}},
        AddCase{"Ipv4Slash32",
                "203.0.113.9/32",
                AF_INET,
                32,
                {{IFA_ADDRESS, ipv4("203.0.113.9")},
                 {IFA_LOCAL, ipv4("203.0.113.9")},
                 {IFA_BROADCAST, ipv4("203.0.113.9")}}},
        AddCase{"Ipv4Slash0",
                "192.0.2.5/0",
                AF_INET,
                0,
                {{IFA_ADDRESS, ipv4("192.0.2.5")},
                 {IFA_LOCAL, ipv4("192.0.2.5")},
                 {IFA_BROADCAST, ipv4("255.255.255.255")}}},
        AddCase{"Ipv6HasNoBroadcast",
                "2001:db8::5/64",
                AF_INET6,
                64,
                {{IFA_ADDRESS, ipv6("2001:db8::5")}, {IFA_LOCAL, ipv6("2001:db8::5")}}},
        AddCase{"Ipv6Multicast", "ff0e::db8:1/128", AF_INET6, 128, {{IFA_MULTICAST, ipv6("ff0e::db8:1")}}},
        AddCase{"Ipv4MulticastIsSentBare", "233.252.0.1/32", AF_INET, 32, {}},
        AddCase{"Ipv4MulticastTopOfRange", "239.255.0.1/8", AF_INET, 8, {}}),
    [](const auto& test) { return test.param.name; });

// A bare acknowledgement answers the lookup without describing a link. That counts as success with
// nothing to do, so callers do not learn from the result that no address was added.
TEST_F(NetlinkTest, AddAddressToAnUnknownLinkSendsNothingMore) {
  answer_ack();
  EXPECT_TRUE(add_link_address(kernel, "wg0", address("192.0.2.5/24")).has_value());
  EXPECT_EQ(kernel.sent().size(), 1u);
}

TEST_F(NetlinkTest, AddAddressPassesTheKernelErrorOn) {
  answer_link_index(5);
  answer_error(-EADDRNOTAVAIL);
  const auto added = add_link_address(kernel, "wg0", address("233.252.0.1/32"));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().display(), "Netlink payload error: Cannot assign requested address (os error 99)");
  // A refusal by the kernel is handed to the caller and not also logged as an error.
  EXPECT_THAT(errors(), IsEmpty());
}

// An error reply to the lookup does fail the call, in contrast to the empty answer in the
// unknown-link test.
TEST_F(NetlinkTest, AddAddressPassesTheLookupErrorOn) {
  answer_error(-ENOENT);
  EXPECT_EQ(add_link_address(kernel, "wg0", address("192.0.2.5/24")).error(), NetlinkTransportError(Kind::NotFound));
  EXPECT_EQ(kernel.sent().size(), 1u);
}

class FlushTest : public NetlinkTest {
 protected:
  // Builds one part of a dump reply: the ifaddrmsg header, then attributes that are already
  // encoded and are appended as they come. NLM_F_MULTI marks it as one of several messages that
  // end with NLMSG_DONE.
  static Bytes dumped_address(std::uint8_t family, std::uint8_t prefix, std::uint32_t index,
                              std::initializer_list<Bytes> attributes) {
    ifaddrmsg header{};
    header.ifa_family = family;
    header.ifa_prefixlen = prefix;
    header.ifa_flags = IFA_F_PERMANENT;
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    header.ifa_index = index;
    Bytes body = raw(header);
    for (const auto& attribute : attributes) body.insert(body.end(), attribute.begin(), attribute.end());
    return message(RTM_NEWADDR, body, NLM_F_MULTI);
  }
  // Cuts off the 16-byte netlink header, whose type and flags differ between a dumped address and
  // its deletion, so that the rest can be compared byte for byte.
  static Bytes body_of(const Bytes& message_bytes) { return Bytes(message_bytes.begin() + 16, message_bytes.end()); }
};

TEST_F(FlushTest, DeletesEveryAddressOfTheLinkAsDumped) {
  const Bytes v4 = dumped_address(AF_INET, 24, 5,
                                  {attr(IFA_ADDRESS, ipv4("192.0.2.5")), attr(IFA_LOCAL, ipv4("192.0.2.5")),
                                   attr(IFA_BROADCAST, ipv4("192.0.2.255")), attr(IFA_LABEL, text("wg0")),
                                   attr(IFA_FLAGS, u32(IFA_F_PERMANENT)), attr(IFA_CACHEINFO, Bytes(16, 0xee))});
  // Carries index 6 in the same dump, so the flush has to filter by link itself and must not rely
  // on the reply holding just the link it asked for.
  const Bytes other_link = dumped_address(AF_INET, 24, 6, {attr(IFA_ADDRESS, ipv4("198.51.100.1"))});
  const Bytes v6 =
      dumped_address(AF_INET6, 64, 5, {attr(IFA_ADDRESS, ipv6("2001:db8::5")), attr(IFA_FLAGS, u32(IFA_F_NODAD))});
  answer_link_index(5);
  // The dump arrives in three datagrams with a no-op among them. The two acknowledgements after it
  // are for the two deletions, making four requests with the lookup and the dump.
  kernel.answer({datagram({v4, other_link}), datagram({noop(), v6}), datagram({done()})});
  answer_ack();
  answer_ack();

  ASSERT_TRUE(flush_link_addresses(kernel, "wg0").has_value());
  ASSERT_EQ(kernel.sent().size(), 4u);

  const Request dump = sent(1, sizeof(ifaddrmsg));
  EXPECT_EQ(dump.header.nlmsg_type, RTM_GETADDR);
  // 0x301 is REQUEST together with DUMP, which is itself two bits, 0x100 and 0x200.
  EXPECT_EQ(dump.header.nlmsg_flags, 0x301);
  ifaddrmsg expected_dump{};
  expected_dump.ifa_index = 5;
  // Apart from the index the header is zero. The family is thus AF_UNSPEC, which asks for IPv4 and
  // IPv6 addresses in one dump.
  EXPECT_EQ(dump.family_header, raw(expected_dump));
  EXPECT_THAT(dump.attributes, IsEmpty());

  // Each deletion carries the dumped header and attributes unchanged.
  for (std::size_t i : {2u, 3u}) {
    const Request deletion = sent(i, sizeof(ifaddrmsg));
    EXPECT_EQ(deletion.header.nlmsg_type, RTM_DELADDR);
    // 0x5 is REQUEST and ACK, so each deletion waits for its own answer.
    EXPECT_EQ(deletion.header.nlmsg_flags, 0x5);
  }
  EXPECT_EQ(body_of(kernel.sent()[2]), body_of(v4));
  EXPECT_EQ(body_of(kernel.sent()[3]), body_of(v6));
  // The no-op in the dump is noted at debug level and skipped; it neither fails the flush nor
  // leads to a deletion.
  EXPECT_THAT(debugs(), ElementsAre("unknown nlmsg response"));
}

TEST_F(FlushTest, ALinkWithoutAddressesGetsOnlyTheDump) {
  answer_link_index(5);
  kernel.answer({datagram({done()})});
  ASSERT_TRUE(flush_link_addresses(kernel, "wg0").has_value());
  EXPECT_EQ(kernel.sent().size(), 2u);
}

TEST_F(FlushTest, AnUnknownLinkGetsNothingMore) {
  answer_ack();
  ASSERT_TRUE(flush_link_addresses(kernel, "wg0").has_value());
  EXPECT_EQ(kernel.sent().size(), 1u);
}

// Three requests are sent: lookup, dump and the first deletion. The second address stays in place,
// so a failed flush can leave a link partly flushed.
TEST_F(FlushTest, StopsAtTheFirstFailingDeletion) {
  answer_link_index(5);
  kernel.answer({datagram({dumped_address(AF_INET, 24, 5, {attr(IFA_LOCAL, ipv4("192.0.2.5"))}),
                           dumped_address(AF_INET, 24, 5, {attr(IFA_LOCAL, ipv4("192.0.2.6"))}), done()})});
  answer_error(-EPERM);
  const auto flushed = flush_link_addresses(kernel, "wg0");
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().display(), "Netlink payload error: Operation not permitted (os error 1)");
  EXPECT_EQ(kernel.sent().size(), 3u);
}

// No deletion follows a failed dump; the two requests are the lookup and the dump itself.
TEST_F(FlushTest, PassesADumpFailureOn) {
  answer_link_index(5);
  answer_error(-EINVAL);
  EXPECT_EQ(flush_link_addresses(kernel, "wg0").error().kind(), Kind::PayloadError);
  EXPECT_EQ(kernel.sent().size(), 2u);
}

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
