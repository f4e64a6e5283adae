// A full tunnel's nftables tables in process, against a host made of fakes:
// added once the rules are in place, recorded, removed with the rules, kept
// or added again across a restart, and a table that cannot be added leaves
// the tunnel up with one WARN line.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/calls/handlers.hpp"
#include "support/fake_host.hpp"
#include "support/log_recorder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::service {
namespace {

using orvanel_nuvrel::netlink::IpVersion;
using Level = orvanel_nuvrel::log::Severity;
using Steps = std::vector<std::string>;

client::CreateInterfaceRequest create_request(const std::vector<std::string>& allowed_ips) {
  client::CreateInterfaceRequest request;
  auto* config = request.mutable_config();
  config->set_name("wg0");
  config->set_prvkey(std::string(64, 'b'));
  config->set_address("192.0.2.2/32");
  auto* peer = config->add_peers();
  peer->set_public_key(std::string(64, 'a'));
  for (const auto& allowed : allowed_ips) peer->add_allowed_ips(allowed);
  return request;
}

client::RemoveInterfaceRequest remove_request() {
  client::RemoveInterfaceRequest request;
  request.set_interface_name("wg0");
  return request;
}

const std::vector<std::string> both_families = {"0.0.0.0/0", "::/0"};

class FullTunnelGuardTest : public ::testing::Test {
 protected:
  FullTunnelGuardTest() {
    for (const char* command : {"resolvconf", "ip"}) {
      const auto script = dir.path() / command;
      std::ofstream(script) << "#!/bin/sh\nexit 0\n";
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::ofstream(dir.path() / "src_valid_mark") << "0";
  }

  Steps steps_from(std::size_t first) const {
    const auto all = host.journal.steps();
    return Steps(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  }
  std::vector<IpVersion> recorded_tables() const {
    const auto record = host.context->tunnel("wg0");
    return record ? record->guard_tables : std::vector<IpVersion>{};
  }
  std::vector<std::string> warnings_naming(std::string_view text) const {
    std::vector<std::string> found;
    for (const auto& message : log.at(Level::Warn)) {
      if (message.find(text) != std::string::npos) found.push_back(message);
    }
    return found;
  }

  test_support::TempDir dir;
  test_support::ScopedEnv path{"PATH", dir.str()};
  test_support::FakeHost host{dir.path() / "src_valid_mark", dir.path() / "tunnels"};
  test_support::LogRecorder log;
};

TEST_F(FullTunnelGuardTest, AddedAfterTheRulesOfEveryFamilyAndRemovedWithThem) {
  ASSERT_TRUE(create_interface(*host.context, create_request(both_families)).is_ok());
  const auto created = host.journal.steps();
  const auto last_rule = std::ranges::find(created, "add_main_table_rule -6");
  ASSERT_NE(last_rule, created.end());
  EXPECT_EQ(Steps(last_rule + 1, created.end()),
            (Steps{"add_guard wg0 -4 fwmark=51820", "add_guard wg0 -6 fwmark=51820"}));
  EXPECT_EQ(recorded_tables(), (std::vector<IpVersion>{IpVersion::IPv4, IpVersion::IPv6}));

  const auto status = remove_interface(*host.context, remove_request());
  ASSERT_TRUE(status.is_ok()) << status.message;
  EXPECT_EQ(steps_from(created.size()),
            (Steps{"get_host wg0", "delete_rule -4 fwmark 51820", "delete_rule -4 main", "delete_rule -6 fwmark 51820",
                   "delete_rule -6 main", "remove_guard wg0 -4", "remove_guard wg0 -6", "remove wg0"}));
  EXPECT_FALSE(host.guard->present("wg0", IpVersion::IPv4));
  EXPECT_FALSE(host.guard->present("wg0", IpVersion::IPv6));
}

// The same create again (the creation steps are meant to be repeatable)
// builds the recorded tables anew, for the addresses the link holds now.
TEST_F(FullTunnelGuardTest, TheSameCreateAgainBuildsItsTablesAnew) {
  ASSERT_TRUE(create_interface(*host.context, create_request(both_families)).is_ok());
  const auto first = host.journal.steps().size();
  ASSERT_TRUE(create_interface(*host.context, create_request(both_families)).is_ok());
  const auto again = steps_from(first);
  ASSERT_GE(again.size(), 2u);
  const auto mark = host.context->tunnel("wg0")->fwmark;
  EXPECT_EQ(Steps(again.end() - 2, again.end()), (Steps{fmt::format("replace_guard wg0 -4 fwmark={}", mark),
                                                        fmt::format("replace_guard wg0 -6 fwmark={}", mark)}));
  EXPECT_EQ(recorded_tables(), (std::vector<IpVersion>{IpVersion::IPv4, IpVersion::IPv6}));
}

TEST_F(FullTunnelGuardTest, OnlyTheFamilyRoutedFullyGetsATable) {
  ASSERT_TRUE(create_interface(*host.context, create_request({"::/0", "198.51.100.0/24"})).is_ok());
  const auto steps = host.journal.steps();
  EXPECT_EQ(std::ranges::count_if(steps, [](const std::string& step) { return step.starts_with("add_guard"); }), 1);
  EXPECT_EQ(steps.back(), "add_guard wg0 -6 fwmark=51820");
  EXPECT_EQ(recorded_tables(), (std::vector<IpVersion>{IpVersion::IPv6}));
}

TEST_F(FullTunnelGuardTest, ASplitTunnelGetsNone) {
  ASSERT_TRUE(create_interface(*host.context, create_request({"198.51.100.0/24"})).is_ok());
  for (const auto& step : host.journal.steps()) EXPECT_FALSE(step.starts_with("add_guard")) << step;
  EXPECT_TRUE(recorded_tables().empty());
}

// A kernel without nf_tables: the tunnel comes up, one WARN line names the
// interface, its families and the reason, and the record holds no table.
TEST_F(FullTunnelGuardTest, ATableThatCannotBeAddedLeavesTheTunnelUpWithOneWarning) {
  host.journal.fail("add_guard");
  const auto status = create_interface(*host.context, create_request(both_families));
  ASSERT_TRUE(status.is_ok()) << status.message;
  EXPECT_EQ(warnings_naming("nftables"),
            (std::vector<std::string>{
                "Interface wg0 routes all traffic without an nftables table of its own (IPv4, IPv6; packets for its "
                "addresses from other interfaces are not dropped): Netlink error: nftables: cannot add table: Could "
                "not process rule: Operation not supported"}));
  EXPECT_TRUE(recorded_tables().empty());

  const auto created = host.journal.steps().size();
  ASSERT_TRUE(remove_interface(*host.context, remove_request()).is_ok());
  for (const auto& step : steps_from(created)) EXPECT_FALSE(step.starts_with("remove_guard")) << step;
}

// A table of that name another program holds is neither taken over nor
// deleted.
TEST_F(FullTunnelGuardTest, AnotherProgramsTableOfTheNameIsLeftAlone) {
  host.guard->put("wg0", IpVersion::IPv4);
  ASSERT_TRUE(create_interface(*host.context, create_request({"0.0.0.0/0"})).is_ok());
  EXPECT_EQ(warnings_naming("File exists").size(), 1u);
  EXPECT_TRUE(recorded_tables().empty());

  ASSERT_TRUE(remove_interface(*host.context, remove_request()).is_ok());
  EXPECT_TRUE(host.guard->present("wg0", IpVersion::IPv4));
}

// At start: a live tunnel's table that is there is kept, one deleted
// behind the daemon's back is added again.
TEST_F(FullTunnelGuardTest, ARestartKeepsAPresentTableAndAddsAMissingOneAgain) {
  ASSERT_TRUE(create_interface(*host.context, create_request(both_families)).is_ok());
  host.guard->vanish("wg0", IpVersion::IPv6);
  const auto before = host.journal.steps().size();
  host.context->reconcile();
  EXPECT_EQ(steps_from(before), (Steps{"add_guard wg0 -6 fwmark=51820"}));
  EXPECT_TRUE(host.guard->present("wg0", IpVersion::IPv4));
  EXPECT_TRUE(host.guard->present("wg0", IpVersion::IPv6));
  EXPECT_EQ(recorded_tables(), (std::vector<IpVersion>{IpVersion::IPv4, IpVersion::IPv6}));
}

// At start: the tables of a tunnel whose link is gone go with its rules.
TEST_F(FullTunnelGuardTest, ARestartAfterTheLinkWentRemovesItsTables) {
  ASSERT_TRUE(create_interface(*host.context, create_request({"0.0.0.0/0"})).is_ok());
  host.kernel_device->vanish("wg0");
  const auto before = host.journal.steps().size();
  host.context->reconcile();
  EXPECT_EQ(steps_from(before), (Steps{"delete_rule -4 fwmark 51820", "delete_rule -4 main", "remove_guard wg0 -4"}));
  EXPECT_FALSE(host.guard->present("wg0", IpVersion::IPv4));
  EXPECT_FALSE(host.context->tunnel("wg0"));
}

}  // namespace
}  // namespace kestrune::service
