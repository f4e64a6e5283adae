// The tunnel's rules module: which of the kernel's rules it takes as the
// tunnel's own when they are placed, which listed rule is the recorded one,
// and whose each listed rule is when the tunnel is removed.

#include "tunnels/tunnel_rules.hpp"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvanel_nuvrel {
namespace {

using netlink::IpVersion;
using netlink::PolicyRule;
using Shape = RecordedRule::Shape;
using tunnel_rules::Ownership;

constexpr std::uint32_t mark = 51820;

PolicyRule steering(IpVersion version, std::uint32_t priority, std::uint32_t fwmark) {
  PolicyRule rule;
  rule.version = version;
  rule.priority = priority;
  rule.table = fwmark;
  rule.action = FR_ACT_TO_TBL;
  rule.flags = FIB_RULE_INVERT;
  rule.fwmark = fwmark;
  return rule;
}

PolicyRule main_guard(IpVersion version, std::uint32_t priority) {
  PolicyRule rule;
  rule.version = version;
  rule.priority = priority;
  rule.table = RT_TABLE_MAIN;
  rule.action = FR_ACT_TO_TBL;
  rule.suppress_prefixlen = 0;
  return rule;
}

PolicyRule lookup(IpVersion version, std::uint32_t priority, std::uint32_t table) {
  PolicyRule rule;
  rule.version = version;
  rule.priority = priority;
  rule.table = table;
  rule.action = FR_ACT_TO_TBL;
  return rule;
}

// The tunnel's rules are its steering rule and the guard evaluated nearest
// before it; other tunnels' rules and guards, and main-table rules after it,
// are not its own.
TEST(TunnelRules, TakesItsSteeringRuleAndTheNearestGuardBeforeIt) {
  TunnelRecord record;
  tunnel_rules::note_placed(record, mark,
                            {lookup(IpVersion::IPv4, 0, RT_TABLE_LOCAL), main_guard(IpVersion::IPv4, 32761),
                             steering(IpVersion::IPv4, 32762, mark + 1), main_guard(IpVersion::IPv4, 32763),
                             steering(IpVersion::IPv4, 32764, mark), main_guard(IpVersion::IPv4, 32765),
                             lookup(IpVersion::IPv4, 32766, RT_TABLE_MAIN)});
  EXPECT_EQ(record.fwmark, mark);
  EXPECT_EQ(record.rules, (std::vector<RecordedRule>{{IpVersion::IPv4, 32764, Shape::Steering},
                                                     {IpVersion::IPv4, 32763, Shape::MainTable}}));
  EXPECT_TRUE(record.routes_all(IpVersion::IPv4));
  EXPECT_FALSE(record.routes_all(IpVersion::IPv6));
}

// A family's listing replaces that family's rules alone; a listing without
// the tunnel's steering rule leaves none of that family (nothing of another
// program's is taken for the tunnel's).
TEST(TunnelRules, AFamilysListingReplacesThatFamilyOnly) {
  TunnelRecord record;
  record.fwmark = mark;
  record.rules = {{IpVersion::IPv4, 32765, Shape::Steering},
                  {IpVersion::IPv4, 32764, Shape::MainTable},
                  {IpVersion::IPv6, 32765, Shape::Steering},
                  {IpVersion::IPv6, 32764, Shape::MainTable}};
  tunnel_rules::note_placed(record, mark, {main_guard(IpVersion::IPv6, 100), steering(IpVersion::IPv6, 200, mark)});
  EXPECT_EQ(record.rules, (std::vector<RecordedRule>{{IpVersion::IPv4, 32765, Shape::Steering},
                                                     {IpVersion::IPv4, 32764, Shape::MainTable},
                                                     {IpVersion::IPv6, 200, Shape::Steering},
                                                     {IpVersion::IPv6, 100, Shape::MainTable}}));

  tunnel_rules::note_placed(record, mark,
                            {main_guard(IpVersion::IPv4, 32764), steering(IpVersion::IPv4, 32765, mark + 7)});
  EXPECT_FALSE(record.routes_all(IpVersion::IPv4));
  EXPECT_EQ(record.rules, (std::vector<RecordedRule>{{IpVersion::IPv6, 200, Shape::Steering},
                                                     {IpVersion::IPv6, 100, Shape::MainTable}}));
}

// A steering rule without a guard before it (another program deleted it)
// is still the tunnel's; a guard-like rule that matches more is not a guard.
TEST(TunnelRules, NoGuardBeforeTheSteeringRuleRecordsItAlone) {
  TunnelRecord record;
  PolicyRule with_interface = main_guard(IpVersion::IPv4, 32764);
  with_interface.other_selectors = true;
  tunnel_rules::note_placed(
      record, mark, {with_interface, steering(IpVersion::IPv4, 32765, mark), main_guard(IpVersion::IPv4, 32766)});
  EXPECT_EQ(record.rules, (std::vector<RecordedRule>{{IpVersion::IPv4, 32765, Shape::Steering}}));
}

TEST(TunnelRules, MatchesOnlyTheRuleOfItsFamilyPriorityAndShape) {
  const RecordedRule recorded{IpVersion::IPv4, 32765, Shape::Steering};
  EXPECT_TRUE(tunnel_rules::matches(recorded, steering(IpVersion::IPv4, 32765, mark), mark));
  EXPECT_FALSE(tunnel_rules::matches(recorded, steering(IpVersion::IPv6, 32765, mark), mark));
  EXPECT_FALSE(tunnel_rules::matches(recorded, steering(IpVersion::IPv4, 32764, mark), mark));
  EXPECT_FALSE(tunnel_rules::matches(recorded, steering(IpVersion::IPv4, 32765, mark + 1), mark));
  EXPECT_FALSE(tunnel_rules::matches(recorded, main_guard(IpVersion::IPv4, 32765), mark));
  const RecordedRule guard{IpVersion::IPv6, 32764, Shape::MainTable};
  EXPECT_TRUE(tunnel_rules::matches(guard, main_guard(IpVersion::IPv6, 32764), mark));
  EXPECT_FALSE(tunnel_rules::matches(guard, lookup(IpVersion::IPv6, 32764, RT_TABLE_MAIN), mark));
}

// Whose each listed rule is, as the removal of a full tunnel (steering
// rule at 32765, guard at 32764, as recorded) sees it: its own go, its
// guard stays while it is the only one before another live full tunnel's
// steering rule, and nothing else is touched: no other tunnel's rule, no
// look-alike at another priority, no rule of another shape at a recorded
// priority.
struct OwnershipCase {
  const char* name;
  std::vector<PolicyRule> listed;
  std::vector<std::uint32_t> live_marks;  // the other live full tunnels
  std::vector<Ownership> expected;
};

class TunnelRuleOwnership : public testing::TestWithParam<OwnershipCase> {};

TEST_P(TunnelRuleOwnership, TellsOursFromSharedAndOthers) {
  TunnelRecord tunnel;
  tunnel.name = "wg0";
  tunnel.fwmark = mark;
  tunnel.rules = {{IpVersion::IPv4, 32765, Shape::Steering}, {IpVersion::IPv4, 32764, Shape::MainTable}};
  EXPECT_EQ(tunnel_rules::ownership(tunnel, GetParam().listed, GetParam().live_marks), GetParam().expected);
}

constexpr auto v4 = IpVersion::IPv4;
const PolicyRule local = lookup(v4, 0, RT_TABLE_LOCAL);
const PolicyRule main_lookup = lookup(v4, 32766, RT_TABLE_MAIN);

PolicyRule with_other_selector(PolicyRule rule) {
  rule.other_selectors = true;
  return rule;
}

INSTANTIATE_TEST_SUITE_P(
    Listings, TunnelRuleOwnership,
    testing::Values(OwnershipCase{"AloneItsSteeringRuleAndGuardAreOurs",
                                  {local, main_guard(v4, 32764), steering(v4, 32765, mark), main_lookup},
                                  {},
                                  {Ownership::Other, Ownership::Ours, Ownership::Ours, Ownership::Other}},
                    OwnershipCase{"TheGuardAnotherLiveTunnelLeansOnIsShared",
                                  {main_guard(v4, 32764), steering(v4, 32765, mark), steering(v4, 32766, mark + 1)},
                                  {mark + 1},
                                  {Ownership::SharedGuard, Ownership::Ours, Ownership::Other}},
                    OwnershipCase{"ASteeringRuleOfNoLiveTunnelLeansOnNothing",
                                  {main_guard(v4, 32764), steering(v4, 32765, mark), steering(v4, 32766, mark + 1)},
                                  {},
                                  {Ownership::Ours, Ownership::Ours, Ownership::Other}},
                    OwnershipCase{"ALiveTunnelWithAGuardOfItsOwnNeedsNotOurs",
                                  {main_guard(v4, 32762), steering(v4, 32763, mark + 1), main_guard(v4, 32764),
                                   steering(v4, 32765, mark)},
                                  {mark + 1},
                                  {Ownership::Other, Ownership::Other, Ownership::Ours, Ownership::Ours}},
                    OwnershipCase{"AnotherGuardBeforeTheLeaningRuleFreesOurs",
                                  {main_guard(v4, 32760), main_guard(v4, 32764), steering(v4, 32765, mark),
                                   steering(v4, 32766, mark + 1)},
                                  {mark + 1},
                                  {Ownership::Other, Ownership::Ours, Ownership::Ours, Ownership::Other}},
                    OwnershipCase{"ALookAlikeAtAnotherPriorityIsAnotherProgramsRule",
                                  {main_guard(v4, 32000), steering(v4, 32001, mark), main_guard(v4, 32764),
                                   steering(v4, 32765, mark)},
                                  {},
                                  {Ownership::Other, Ownership::Other, Ownership::Ours, Ownership::Ours}},
                    OwnershipCase{"ARuleOfAnotherShapeAtARecordedPriorityIsNotOurs",
                                  {with_other_selector(main_guard(v4, 32764)), lookup(v4, 32765, mark)},
                                  {},
                                  {Ownership::Other, Ownership::Other}},
                    OwnershipCase{"NothingListedIsNothingOwned", {}, {}, {}}),
    [](const testing::TestParamInfo<OwnershipCase>& param) { return param.param.name; });

}  // namespace
}  // namespace orvanel_nuvrel
