// The one clean-up of a recorded tunnel, in process on a host made of
// fakes: a remove, the start-up reconciliation and the monitor (the link
// deleted behind the daemon's back) each undo a full tunnel through it,
// with the same host changes in the same order (its nftables table goes
// after its rules), and the resolver is asked to withdraw DNS only when the
// record says DNS was set.

#include "tunnels/tunnel_cleanup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "orvanel_nuvrel/wgapi_linux.hpp"
#include "support/fake_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tunnels/tunnel_watch.hpp"

namespace {

using Steps = std::vector<std::string>;

enum class Trigger { Remove, Reconciliation, Monitor };

struct CleanupCase {
  const char* name;
  Trigger trigger;
  bool dns;
  Steps expected;  // the host changes after the tunnel was made
};

void PrintTo(const CleanupCase& cleanup, std::ostream* out) { *out << cleanup.name; }

class TunnelCleanupTest : public testing::TestWithParam<CleanupCase> {
 protected:
  TunnelCleanupTest() { test_support::prepare_full_tunnel_files(dir.path()); }

  test_support::TempDir dir;
  test_support::ScopedEnv path{"PATH", dir.str()};
  test_support::FakeHost host{dir.path() / "src_valid_mark", dir.path() / "tunnels"};
};

TEST_P(TunnelCleanupTest, UndoesWhatTheRecordHolds) {
  const CleanupCase& cleanup = GetParam();
  auto api = orvanel_nuvrel::WireGuardApi::create(*host.context, "wg0");
  ASSERT_TRUE(api.has_value());
  orvanel_nuvrel::Peer peer;
  peer.allowed_ips = {*orvanel_nuvrel::IpAddrMask::parse("0.0.0.0/0")};
  ASSERT_TRUE(api->create_interface().has_value());
  ASSERT_TRUE(api->add_peer_routing({peer}).has_value());
  if (cleanup.dns) {
    ASSERT_TRUE(api->configure_dns({*orvanel_nuvrel::IpAddr::parse("192.0.2.53")}, {}).has_value());
  }
  ASSERT_EQ(host.context->tunnel("wg0")->dns_set, cleanup.dns);
  const auto made = host.journal.steps().size();

  switch (cleanup.trigger) {
    case Trigger::Remove: ASSERT_TRUE(api->remove_interface().has_value()); break;
    case Trigger::Reconciliation:
      host.kernel_device->vanish("wg0");
      host.context->reconcile();
      break;
    case Trigger::Monitor: {
      host.kernel_device->vanish("wg0");
      orvanel_nuvrel::detail::TunnelWatch watch(host.context->watched_tunnels());
      orvanel_nuvrel::detail::MonitorEvents events;
      events.links_gone.insert("wg0");
      watch.handle(events);
      break;
    }
  }

  const auto steps = host.journal.steps();
  EXPECT_EQ(Steps(steps.begin() + static_cast<std::ptrdiff_t>(made), steps.end()), cleanup.expected);
  EXPECT_FALSE(host.context->tunnel("wg0").has_value());
  EXPECT_TRUE(host.routing->rules().empty());
  EXPECT_FALSE(host.guard->present("wg0", orvanel_nuvrel::netlink::IpVersion::IPv4));
  EXPECT_FALSE(host.kernel_device->has("wg0"));
}

// The rules, then the full tunnel's nftables table.
const Steps rules_removed = {"delete_rule -4 fwmark 51820", "delete_rule -4 main", "remove_guard wg0 -4"};

Steps with(Steps steps, const Steps& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, TunnelCleanupTest,
    testing::Values(CleanupCase{"RemoveWithDns", Trigger::Remove, true,
                                with({"get_host wg0"}, with(rules_removed, {"remove wg0", "clear_dns wg0"}))},
                    CleanupCase{"RemoveWithoutDns", Trigger::Remove, false,
                                with({"get_host wg0"}, with(rules_removed, {"remove wg0"}))},
                    CleanupCase{"ReconciliationWithDns", Trigger::Reconciliation, true,
                                with(rules_removed, {"clear_dns wg0"})},
                    CleanupCase{"ReconciliationWithoutDns", Trigger::Reconciliation, false, rules_removed},
                    CleanupCase{"MonitorWithDns", Trigger::Monitor, true, with(rules_removed, {"clear_dns wg0"})},
                    CleanupCase{"MonitorWithoutDns", Trigger::Monitor, false, rules_removed}),
    [](const testing::TestParamInfo<CleanupCase>& param) { return param.param.name; });

}  // namespace
