// Listing policy rules, telling this system's two rule shapes from every
// other rule, and deleting one listed rule by its priority.

#include <linux/fib_rules.h>
#include <sys/socket.h>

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

// Fills the four fields that vary between the rules here. The rest stays zero, so the rule has no
// source or destination prefix unless the caller sets a length afterwards.
fib_rule_hdr rule_header(std::uint8_t family, std::uint8_t table, std::uint8_t action, std::uint32_t flags) {
  fib_rule_hdr header{};
  header.family = family;
  header.table = table;
  header.action = action;
  header.flags = flags;
  return header;
}

// A rule as the kernel dumps it: header, then attributes. The kernel sends
// FRA_TABLE and FRA_SUPPRESS_PREFIXLEN (all bits set: none) for every rule.
Bytes rule_reply(const fib_rule_hdr& header, std::initializer_list<Bytes> attributes) {
  // The attributes are appended in the order given, right behind the fixed header. NLM_F_MULTI
  // marks the message as part of a dump, so a done() has to follow the last rule.
  Bytes body = raw(header);
  for (const auto& attribute : attributes) body = concat({body, attribute});
  return message(RTM_NEWRULE, body, NLM_F_MULTI);
}

// "not from all fwmark 0xca6c lookup 51820", as `ip rule` shows it.
Bytes fwmark_rule_reply(std::uint8_t family, std::uint32_t priority, std::uint32_t mark,
                        std::uint32_t mask = 0xffffffff) {
  // The mark serves as table number too, as in the rules add_fwmark_rule creates. 51820 does not
  // fit the header's 8-bit table, so the header says RT_TABLE_COMPAT and the real number is in
  // FRA_TABLE; a reader that trusted the header would get the wrong table.
  return rule_reply(
      rule_header(family, RT_TABLE_COMPAT, FR_ACT_TO_TBL, FIB_RULE_INVERT),
      {attr(FRA_TABLE, u32(mark)), attr(FRA_SUPPRESS_PREFIXLEN, u32(0xffffffff)), attr(FRA_PROTOCOL, u8(0)),
       attr(FRA_PRIORITY, u32(priority)), attr(FRA_FWMARK, u32(mark)), attr(FRA_FWMASK, u32(mask))});
}

// "from all lookup main suppress_prefixlength 0".
Bytes main_rule_reply(std::uint8_t family, std::uint32_t priority) {
  // Differs from an ordinary lookup in main by the suppressed prefix length of 0, which is a real
  // value here and not "none".
  return rule_reply(rule_header(family, RT_TABLE_MAIN, FR_ACT_TO_TBL, 0),
                    {attr(FRA_TABLE, u32(RT_TABLE_MAIN)), attr(FRA_SUPPRESS_PREFIXLEN, u32(0)),
                     attr(FRA_PROTOCOL, u8(0)), attr(FRA_PRIORITY, u32(priority))});
}

// Works in both directions: kernel replies are decoded into PolicyRule values by list_rules, and
// such values are handed to delete_rule, whose request is compared byte for byte.
class RuleListTest : public NetlinkTest {};

// The decoded form of the fwmark reply, also used as input for deletion. suppress_prefixlen is
// left unset, which is what the all-bits-set value in the reply has to become.
PolicyRule listed_fwmark_rule() {
  PolicyRule rule;
  rule.version = IpVersion::IPv6;
  rule.priority = 32764;
  // The full 32-bit number from FRA_TABLE, not the RT_TABLE_COMPAT found in the header of the
  // reply.
  rule.table = 51820;
  rule.action = FR_ACT_TO_TBL;
  rule.flags = FIB_RULE_INVERT;
  rule.fwmark = 51820;
  rule.fwmask = 0xffffffff;
  return rule;
}

TEST_F(RuleListTest, AsksForADumpOfOneFamily) {
  // A dump that ends at once holds no rules. That is a success with an empty list.
  kernel.answer({datagram({done()})});
  ASSERT_TRUE(list_rules(kernel, IpVersion::IPv6).has_value());
  // Spelled out byte by byte instead of being parsed, to pin the layout: 16 bytes of nlmsghdr and
  // 12 of fib_rule_hdr make 28, and no attributes follow. In the rule header just the family is
  // set.
  const Bytes expected = concat({u32(28), u16(RTM_GETRULE), u16(0x301), u32(0), u32(0),  // nlmsghdr
                                 Bytes{AF_INET6, 0, 0, 0, 0, 0, 0, 0}, u32(0)});         // fib_rule_hdr
  ASSERT_EQ(kernel.sent().size(), 1u);
  EXPECT_EQ(kernel.sent()[0], expected);
}

// Feeds the two known shapes together with rules that differ from them in a single respect,
// because taking a foreign rule for one of ours could lead to its deletion.
TEST_F(RuleListTest, TellsTheTwoShapesFromEveryOtherRule) {
  fib_rule_hdr with_source = rule_header(AF_INET, RT_TABLE_MAIN, FR_ACT_TO_TBL, 0);
  // A source prefix length in the header is the difference that matters here: table, action and
  // suppressed prefix length are those of the main table rule.
  with_source.src_len = 24;
  // The dump is split over two datagrams, so the list has to be collected until done() and not end
  // with the first one. The first rule has no FRA_PRIORITY, which must not count as malformed.
  kernel.answer({
      datagram({rule_reply(rule_header(AF_INET, RT_TABLE_LOCAL, FR_ACT_TO_TBL, 0),
                           {attr(FRA_TABLE, u32(255)), attr(FRA_SUPPRESS_PREFIXLEN, u32(0xffffffff))}),
                fwmark_rule_reply(AF_INET, 32764, 51820), main_rule_reply(AF_INET, 32765)}),
      datagram({
          // from 192.0.2.0/24 lookup main suppress_prefixlength 0
          rule_reply(with_source, {attr(FRA_TABLE, u32(RT_TABLE_MAIN)), attr(FRA_SUPPRESS_PREFIXLEN, u32(0)),
                                   attr(FRA_PRIORITY, u32(100)), attr(FRA_SRC, Bytes{192, 0, 2, 0})}),
          // iif eth0 lookup main suppress_prefixlength 0
          rule_reply(rule_header(AF_INET, RT_TABLE_MAIN, FR_ACT_TO_TBL, 0),
                     {attr(FRA_TABLE, u32(RT_TABLE_MAIN)), attr(FRA_SUPPRESS_PREFIXLEN, u32(0)),
                      attr(FRA_PRIORITY, u32(101)), attr(FRA_IIFNAME, text("eth0"))}),
          fwmark_rule_reply(AF_INET, 102, 51821, 0xff),  // a mark under a mask of its own
          fwmark_rule_reply(AF_INET6, 103, 51822),       // another family: skipped
          done(),
      }),
  });
  const auto rules = list_rules(kernel, IpVersion::IPv4);
  ASSERT_TRUE(rules.has_value()) << rules.error().debug();
  // Seven rules are sent and six come back: the IPv6 one is dropped, while rules of neither shape
  // stay in the list.
  ASSERT_EQ(rules->size(), 6u);
  // Both questions are put to each listed rule, in dump order, so that a rule taken for the wrong
  // shape shows up by its position.
  std::vector<std::optional<std::uint32_t>> marks;
  std::vector<bool> main_rules;
  for (const auto& rule : *rules) {
    marks.push_back(rule.steering_mark());
    main_rules.push_back(rule.is_main_table_rule());
  }
  // Index 1 alone yields a mark. The last rule has mark 51821, but under mask 0xff instead of the
  // full mask, so it is not taken for a steering rule.
  EXPECT_THAT(marks, ElementsAre(std::nullopt, 51820u, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // Index 2 alone is the main table rule. Indexes 3 and 4 match it in table and suppression, but
  // are ruled out by their source prefix and input interface.
  EXPECT_THAT(main_rules, ElementsAre(false, false, true, false, false, false));

  // The helper describes an IPv6 rule, while this dump was IPv4; the other fields agree.
  PolicyRule fwmark = listed_fwmark_rule();
  fwmark.version = IpVersion::IPv4;
  EXPECT_EQ((*rules)[1], fwmark);
  EXPECT_EQ((*rules)[0].table, 255u);
}

// EAFNOSUPPORT means there can be no rules of that family, so the caller gets an empty list and
// not an error. EPERM shows that this is an exception for one code: other refusals arrive as
// PayloadError.
TEST_F(RuleListTest, AFamilyTheKernelLacksHasNoRulesAndOtherErrorsPassOn) {
  answer_error(-EAFNOSUPPORT);  // IPv6 disabled at boot
  const auto none = list_rules(kernel, IpVersion::IPv6);
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  EXPECT_THAT(*none, IsEmpty());
  answer_error(-EPERM);
  EXPECT_EQ(list_rules(kernel, IpVersion::IPv6).error().kind(), Kind::PayloadError);
}

// The priority has 2 bytes where 4 are due. The whole listing fails with ReadResponse; the rule is
// neither skipped nor given a guessed priority, which matters as deletion relies on that number.
TEST_F(RuleListTest, AMalformedRuleIsReadResponse) {
  kernel.answer(
      {datagram({rule_reply(rule_header(AF_INET, 0, FR_ACT_TO_TBL, 0), {attr(FRA_PRIORITY, u16(1))}), done()})});
  EXPECT_EQ(list_rules(kernel, IpVersion::IPv4).error().kind(), Kind::ReadResponse);
}

// The counterpart of listed_fwmark_rule for the other shape. The zero suppress_prefixlen is set
// explicitly because it differs from an unset one, and mark and mask stay unset.
PolicyRule listed_main_rule() {
  PolicyRule rule;
  rule.version = IpVersion::IPv4;
  rule.priority = 32765;
  rule.table = RT_TABLE_MAIN;
  rule.action = FR_ACT_TO_TBL;
  rule.suppress_prefixlen = 0;
  return rule;
}

TEST_F(RuleListTest, DeletesAListedRuleByItsPriority) {
  // One acknowledgement for each of the two deletions below.
  answer_ack();
  answer_ack();
  ASSERT_TRUE(delete_rule(kernel, listed_fwmark_rule()).has_value());
  ASSERT_TRUE(delete_rule(kernel, listed_main_rule()).has_value());
  // The length is 16 + 12 + 4 * 8 = 60, as each attribute takes a 4-byte header and a 4-byte
  // value. The header's table is RT_TABLE_UNSPEC because 51820 does not fit 8 bits. The priority
  // picks out the listed rule, and the other attributes keep a different rule at that priority
  // from matching.
  const Bytes fwmark = concat({
      u32(16 + 12 + 4 * 8),
      u16(RTM_DELRULE),
      u16(0x5),
      u32(0),
      u32(0),  // nlmsghdr
      Bytes{AF_INET6, 0, 0, 0, RT_TABLE_UNSPEC, 0, 0, FR_ACT_TO_TBL},
      u32(FIB_RULE_INVERT),  // fib_rule_hdr
      u16(8),
      u16(FRA_PRIORITY),
      u32(32764),
      u16(8),
      u16(FRA_TABLE),
      u32(51820),  //
      u16(8),
      u16(FRA_FWMARK),
      u32(51820),
      u16(8),
      u16(FRA_FWMASK),
      u32(0xffffffff),
  });
  // One attribute fewer, so 16 + 12 + 3 * 8 = 52. The table fits the header and is still repeated
  // in FRA_TABLE. The suppressed prefix length is sent although it is 0, while the unset mark and
  // mask leave no attributes behind.
  const Bytes main = concat({
      u32(16 + 12 + 3 * 8),
      u16(RTM_DELRULE),
      u16(0x5),
      u32(0),
      u32(0),
      Bytes{AF_INET, 0, 0, 0, RT_TABLE_MAIN, 0, 0, FR_ACT_TO_TBL},
      u32(0),
      u16(8),
      u16(FRA_PRIORITY),
      u32(32765),
      u16(8),
      u16(FRA_TABLE),
      u32(RT_TABLE_MAIN),
      u16(8),
      u16(FRA_SUPPRESS_PREFIXLEN),
      u32(0),
  });
  // Demands exactly these two messages in this order, so no lookup or new listing takes place
  // before a deletion.
  EXPECT_THAT(kernel.sent(), ElementsAre(fwmark, main));
}

// ENOENT leaves things as the caller wanted them, so it is a success without a log line. Deleting
// the same listed rule twice is therefore no error.
TEST_F(RuleListTest, ARuleGoneAlreadyCountsAsDeleted) {
  answer_error(-ENOENT);
  EXPECT_TRUE(delete_rule(kernel, listed_fwmark_rule()).has_value());
  EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(RuleListTest, AFailedDeletionIsLoggedWithItsRuleAndReportedAsDeleteRuleFailed) {
  // Both refusals are queued up front, and each deletion uses one.
  answer_error(-EPERM);
  answer_error(-EPERM);
  // The two shapes return the same error kind; which rule could not be deleted can be told from
  // the log wording alone.
  EXPECT_EQ(delete_rule(kernel, listed_fwmark_rule()).error(), NetlinkTransportError(Kind::DeleteRuleFailed));
  EXPECT_EQ(delete_rule(kernel, listed_main_rule()).error(), NetlinkTransportError(Kind::DeleteRuleFailed));
  EXPECT_THAT(errors(),
              ElementsAre("Failed to delete 51820 rule: Netlink payload error: Operation not permitted (os error 1)",
                          "Failed to delete WireGuard interface rule: Netlink payload error: Operation not permitted "
                          "(os error 1)"));
}

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
