// What the daemon does with the monitor's events, in process on a host made
// of fakes: a full tunnel with DNS is created by the library's own
// sequences, then other programs delete its rules or its link behind the
// daemon's back, and the watch is handed the events the monitor would
// decode. Its put-backs, their limiter, and the clean-up of a gone tunnel
// are read back from the fake host's journal and state.

#include "tunnels/tunnel_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "orvanel_nuvrel/wgapi_linux.hpp"
#include "support/fake_host.hpp"
#include "support/log_recorder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvanel_nuvrel::detail::MonitorEvents;
using orvanel_nuvrel::detail::TunnelWatch;
using orvanel_nuvrel::netlink::IpVersion;
using Level = orvanel_nuvrel::log::Severity;

constexpr std::uint32_t mark = 51820;
constexpr std::uint32_t steering_priority = 32765;
const std::string put_back_steering = "put_back_rule -4 fwmark 51820 at 32765";

MonitorEvents rules_gone() {
  MonitorEvents events;
  events.rule_families_gone.insert(IpVersion::IPv4);
  return events;
}

MonitorEvents time_is_due() {
  MonitorEvents events;
  events.due = true;
  return events;
}

MonitorEvents link_gone(const std::string& ifname) {
  MonitorEvents events;
  events.links_gone.insert(ifname);
  return events;
}

class TunnelWatchTest : public ::testing::Test {
 protected:
  TunnelWatchTest() {
    test_support::prepare_full_tunnel_files(dir.path());

    auto api = orvanel_nuvrel::WireGuardApi::create(*host.context, "wg0");
    EXPECT_TRUE(api.has_value());
    if (!api) return;
    orvanel_nuvrel::Peer peer;
    peer.allowed_ips = {*orvanel_nuvrel::IpAddrMask::parse("0.0.0.0/0")};
    EXPECT_TRUE(api->create_interface().has_value());
    EXPECT_TRUE(api->add_peer_routing({peer}).has_value());
    EXPECT_TRUE(api->configure_dns({*orvanel_nuvrel::IpAddr::parse("192.0.2.53")}, {}).has_value());
    created_steps = host.journal.steps().size();
  }

  // The journal's steps since the tunnel was made.
  std::vector<std::string> steps_since_create() const {
    const auto all = host.journal.steps();
    return {all.begin() + static_cast<std::ptrdiff_t>(created_steps), all.end()};
  }
  bool steering_rule_held() {
    const auto rules = host.routing->rules();
    return std::ranges::any_of(rules, [](const orvanel_nuvrel::netlink::PolicyRule& rule) {
      return rule.priority == steering_priority && rule.steering_mark() == mark;
    });
  }
  std::size_t logged(Level level, std::string_view text) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(std::ranges::count_if(
        lines, [&](const auto& line) { return line.level == level && line.message.find(text) != std::string::npos; }));
  }

  test_support::TempDir dir;
  test_support::ScopedEnv path{"PATH", dir.str()};
  test_support::LogRecorder log;
  test_support::FakeHost host{dir.path() / "src_valid_mark", dir.path() / "tunnels"};
  std::size_t created_steps = 0;
  TunnelWatch watch{host.context->watched_tunnels()};
};

TEST_F(TunnelWatchTest, TheFullTunnelIsRecordedWithItsSteeringRuleAndGuard) {
  const auto tunnel = host.context->tunnel("wg0");
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_EQ(tunnel->fwmark, mark);
  EXPECT_EQ(tunnel->rules,
            (std::vector<orvanel_nuvrel::RecordedRule>{
                {IpVersion::IPv4, steering_priority, orvanel_nuvrel::RecordedRule::Shape::Steering},
                {IpVersion::IPv4, steering_priority - 1, orvanel_nuvrel::RecordedRule::Shape::MainTable}}));
}

// Every deletion is put back at the recorded priority, the first ten at
// once; then the limiter holds the next one back and the watch asks to be
// called again when it is due: it slows the deleting program down and never
// gives in. One ERROR says so; the WARN lines are paced.
TEST_F(TunnelWatchTest, DeletedRulesArePutBackEveryTimeAndTheLimiterOnlySlowsThem) {
  for (int round = 1; round <= 10; ++round) {
    host.routing->vanish_rule(IpVersion::IPv4, steering_priority);
    const auto due = watch.handle(rules_gone());
    EXPECT_FALSE(due.has_value()) << "round " << round;
    EXPECT_TRUE(steering_rule_held()) << "round " << round;
  }
  EXPECT_EQ(steps_since_create(), std::vector<std::string>(10, put_back_steering));
  EXPECT_EQ(logged(Level::Warn, "was deleted by another program; it was put back (put-backs so far: 1)"), 1u);
  EXPECT_LT(logged(Level::Warn, "was deleted by another program"), 10u);
  EXPECT_EQ(logged(Level::Error, "keeps being deleted"), 0u);

  host.routing->vanish_rule(IpVersion::IPv4, steering_priority);
  const auto before = TunnelWatch::Clock::now();
  const auto due = watch.handle(rules_gone());
  ASSERT_TRUE(due.has_value());
  EXPECT_GT(*due, before);
  EXPECT_LE(*due, before + std::chrono::seconds(5) + std::chrono::milliseconds(100));
  EXPECT_FALSE(steering_rule_held());
  EXPECT_EQ(steps_since_create().size(), 10u);
  EXPECT_EQ(logged(Level::Error,
                   "The IPv4 rule 32765 \"not fwmark 0xca6c lookup 51820\" of interface wg0 keeps being deleted by "
                   "another program: put back 10 times so far"),
            1u);

  // Called again before it is due: still held back, still asking.
  EXPECT_TRUE(watch.handle(time_is_due()).has_value());
  EXPECT_EQ(logged(Level::Error, "keeps being deleted"), 1u);
}

// A listing read while the list changes can miss a rule that is there: the
// add finds it held, and that is no put-back, however often it happens.
TEST_F(TunnelWatchTest, ARuleTheKernelStillHeldIsNotCountedAsPutBack) {
  for (int round = 0; round < 20; ++round) {
    host.routing->miss_rules_in_next_listing();
    EXPECT_FALSE(watch.handle(rules_gone()).has_value());
  }
  EXPECT_EQ(steps_since_create().size(), 20u);
  EXPECT_EQ(logged(Level::Warn, "was deleted by another program"), 0u);
  EXPECT_EQ(logged(Level::Error, "keeps being deleted"), 0u);

  // The limiter is untouched: a real deletion now is put back at once.
  host.routing->vanish_rule(IpVersion::IPv4, steering_priority);
  EXPECT_FALSE(watch.handle(rules_gone()).has_value());
  EXPECT_TRUE(steering_rule_held());
  EXPECT_EQ(logged(Level::Warn, "(put-backs so far: 1)"), 1u);
}

// A rule deleted between its placement and its record: the monitor took it
// for no tunnel's, so the record puts it back as it takes the rules.
TEST_F(TunnelWatchTest, ARuleDeletedBeforeItsRecordIsPutBackAsItIsRecorded) {
  // The record as it stands between the placement and its update.
  const auto placed = host.routing->rules();
  ASSERT_TRUE(host.context->record_rules_removed("wg0").has_value());
  host.routing->vanish_rule(IpVersion::IPv4, steering_priority);
  EXPECT_FALSE(watch.handle(rules_gone()).has_value());
  EXPECT_FALSE(steering_rule_held());
  ASSERT_TRUE(host.context->record_full_tunnel("wg0", mark, placed).has_value());
  EXPECT_EQ(steps_since_create(), (std::vector<std::string>{put_back_steering}));
  EXPECT_TRUE(steering_rule_held());
  EXPECT_EQ(logged(Level::Warn, "was deleted by another program as it was set up; it was put back"), 1u);
}

// A link deleted by another program: the tunnel's rules, its resolver entry
// and its record go, as its remove would have taken them, with one WARN.
TEST_F(TunnelWatchTest, AGoneLinkIsCleanedUpAsItsRemoveWould) {
  host.kernel_device->vanish("wg0");
  EXPECT_FALSE(watch.handle(link_gone("wg0")).has_value());
  EXPECT_EQ(steps_since_create(), (std::vector<std::string>{"delete_rule -4 fwmark 51820", "delete_rule -4 main",
                                                            "remove_guard wg0 -4", "clear_dns wg0"}));
  EXPECT_FALSE(host.context->tunnel("wg0").has_value());
  EXPECT_TRUE(host.routing->rules().empty());
  EXPECT_EQ(logged(Level::Warn,
                   "Interface wg0 is gone (deleted behind the daemon's back); its rules and DNS entry "
                   "were removed"),
            1u);
}

// A create or remove of the name under way has the last word: the watch
// touches nothing and asks to look again; once the name is free, it cleans
// up. A remove under way is left to itself.
TEST_F(TunnelWatchTest, AGoneTunnelWhoseNameIsHeldIsLookedAtAgainLater) {
  host.kernel_device->vanish("wg0");
  {
    const auto hold = host.context->hold_name("wg0");
    const auto before = TunnelWatch::Clock::now();
    const auto due = watch.handle(link_gone("wg0"));
    ASSERT_TRUE(due.has_value());
    EXPECT_GT(*due, before);
    EXPECT_TRUE(steps_since_create().empty());
  }
  {
    const auto claim = host.context->begin_removal("wg0");
    ASSERT_TRUE(claim.has_value());
    watch.handle(time_is_due());
    EXPECT_TRUE(steps_since_create().empty());
  }
  EXPECT_FALSE(watch.handle(time_is_due()).has_value());
  EXPECT_EQ(steps_since_create().size(), 4u);
  EXPECT_FALSE(host.context->tunnel("wg0").has_value());
}

}  // namespace
