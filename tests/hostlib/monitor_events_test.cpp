// Decoding what the link and rule monitor reads: a deleted link by name, a
// deleted rule by family, an overrun; anything else, and anything that
// fails a check, is dropped without losing the rest of the datagram.

#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <string>

#include <gmock/gmock.h>

#include "monitor/monitor_events.hpp"
#include "support/wire.hpp"

namespace orvanel_nuvrel::detail {
namespace {

using netlink::IpVersion;
using netlink::testing::attr;
using netlink::testing::Bytes;
using netlink::testing::concat;
using netlink::testing::datagram;
using netlink::testing::message;
using netlink::testing::raw;
using netlink::testing::text;
using netlink::testing::u32;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Appends the attributes in the order given behind a fixed header. The index is the same 7 for
// each link, so only the name attribute can tell two links apart.
Bytes link_message(std::uint16_t type, std::initializer_list<Bytes> attributes) {
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = 7;
  Bytes body = raw(header);
  for (const auto& attribute : attributes) body = concat({body, attribute});
  return message(type, body);
}

Bytes rule_message(std::uint16_t type, std::uint8_t family) {
  fib_rule_hdr header{};
  header.family = family;
  header.action = FR_ACT_TO_TBL;
  // The priority gives the rule a real attribute after its header; the tests expect only the
  // family to come out.
  return message(type, concat({raw(header), attr(FRA_PRIORITY, u32(32765))}));
}

// Starts from empty events, so whatever a test finds came from this one datagram.
MonitorEvents decode(const Bytes& bytes) {
  MonitorEvents events;
  decode_monitor_datagram(bytes, events);
  return events;
}

TEST(MonitorEvents, DeletedLinksAndRulesOfBothFamiliesInOneDatagram) {
  const auto events = decode(datagram({
      link_message(RTM_DELLINK, {attr(IFLA_MTU, u32(1420)), attr(IFLA_IFNAME, text("wg0"))}),
      rule_message(RTM_DELRULE, AF_INET6),
      link_message(RTM_DELLINK, {attr(IFLA_IFNAME, text("wg1"))}),
      rule_message(RTM_DELRULE, AF_INET),
  }));
  EXPECT_THAT(events.links_gone, ElementsAre("wg0", "wg1"));
  // The datagram deletes the IPv6 rule before the IPv4 one, yet IPv4 is expected first: the
  // families are not reported in order of arrival.
  EXPECT_THAT(events.rule_families_gone, ElementsAre(IpVersion::IPv4, IpVersion::IPv6));
  EXPECT_FALSE(events.overrun);
}

TEST(MonitorEvents, NewLinksAndRulesAndOtherFamiliesAreNoEvents) {
  const auto events = decode(datagram({
      link_message(RTM_NEWLINK, {attr(IFLA_IFNAME, text("wg0"))}),
      rule_message(RTM_NEWRULE, AF_INET),
      rule_message(RTM_DELRULE, AF_BRIDGE),
  }));
  EXPECT_TRUE(events.empty());
}

TEST(MonitorEvents, AnOverrunMessageAsksForAFullCheck) {
  EXPECT_TRUE(decode(datagram({netlink::testing::overrun({})})).overrun);
}

// Each malformed message is skipped; the well-formed one after it counts.
TEST(MonitorEvents, MalformedMessagesAreSkipped) {
  // Three name bytes fill the attribute to its end, with no terminating NUL.
  const Bytes unterminated_name = link_message(RTM_DELLINK, {attr(IFLA_IFNAME, Bytes{'w', 'g', '9'})});
  // The name has 27 characters, while IFNAMSIZ leaves room for 15 and the NUL.
  const Bytes too_long_name = link_message(RTM_DELLINK, {attr(IFLA_IFNAME, text("a-name-longer-than-ifnamsiz"))});
  const Bytes empty_name = link_message(RTM_DELLINK, {attr(IFLA_IFNAME, text(""))});
  const Bytes no_name = link_message(RTM_DELLINK, {attr(IFLA_MTU, u32(1420))});
  // Four bytes cannot hold an ifinfomsg, which takes 16.
  const Bytes short_header = message(RTM_DELLINK, Bytes(4, 0));
  // The family byte is present and valid, but the rest of fib_rule_hdr is cut off, so the family
  // must not be reported.
  const Bytes short_rule = message(RTM_DELRULE, Bytes{AF_INET, 0, 0, 0});
  // An attribute that claims more bytes than the message holds.
  Bytes overlong_attribute = link_message(RTM_DELLINK, {attr(IFLA_IFNAME, text("wg8"))});
  // The offset skips both headers and lands on the first byte of the attribute's own length field.
  // On a little-endian machine the length becomes 200, far past the end of the message.
  overlong_attribute[NLMSG_HDRLEN + sizeof(ifinfomsg)] = 200;
  for (const Bytes& bad :
       {unterminated_name, too_long_name, empty_name, no_name, short_header, short_rule, overlong_attribute}) {
    // Each bad message gets a datagram of its own, so one wrongly accepted message cannot hide
    // behind another.
    const auto events = decode(datagram({bad, link_message(RTM_DELLINK, {attr(IFLA_IFNAME, text("wg2"))})}));
    EXPECT_THAT(events.links_gone, ElementsAre("wg2"));
    EXPECT_THAT(events.rule_families_gone, IsEmpty());
  }
}

// A header whose length runs past the datagram ends the walk there.
TEST(MonitorEvents, ATruncatedDatagramYieldsOnlyItsWholeMessages) {
  Bytes bytes = datagram({link_message(RTM_DELLINK, {attr(IFLA_IFNAME, text("wg3"))}),
                          link_message(RTM_DELLINK, {attr(IFLA_IFNAME, text("wg4"))})});
  // The second header still states the full length, so its message now ends four bytes past the
  // data.
  bytes.resize(bytes.size() - 4);
  EXPECT_THAT(decode(bytes).links_gone, ElementsAre("wg3"));
  // Three bytes are fewer than a netlink header needs, so there is no length field to read.
  EXPECT_TRUE(decode(Bytes(3, 0xff)).empty());
  EXPECT_TRUE(decode(Bytes{}).empty());
}

}  // namespace
}  // namespace orvanel_nuvrel::detail
