// The create and remove handlers in process, against a host made of fakes:
// which host changes run, in which order, which status answers a failure,
// and that a failure leaves what was done before it in place.

#include "service/calls/handlers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::service {
namespace {

using Steps = std::vector<std::string>;

// 64 hex digits stand for the 32 bytes of a WireGuard key. The peer's key is made of `a` and the
// interface's own key of `b`, so the two differ.
const std::string key_hex(64, 'a');

client::CreateInterfaceRequest create_request(const std::string& name, const std::string& allowed_ip,
                                              const std::string& dns) {
  client::CreateInterfaceRequest request;
  auto* config = request.mutable_config();
  config->set_name(name);
  config->set_prvkey(std::string(64, 'b'));
  config->set_address("192.0.2.2/32");
  auto* peer = config->add_peers();
  peer->set_public_key(key_hex);
  peer->add_allowed_ips(allowed_ip);
  // Set even when empty; with an empty text the expected steps hold no `set_dns`.
  request.set_dns(dns);
  return request;
}

client::RemoveInterfaceRequest remove_request(const std::string& name) {
  client::RemoveInterfaceRequest request;
  request.set_interface_name(name);
  return request;
}

class HandlersTest : public ::testing::Test {
 protected:
  HandlersTest() {
    // The library looks for its commands first; `ip` answers the table
    // probe of a full tunnel with an empty table.
    for (const char* command : {"resolvconf", "ip"}) {
      const auto script = dir.path() / command;
      // The temporary stream is closed at the end of this statement, so the script is complete
      // before its permissions change. Its interpreter has an absolute path and does not depend on
      // the replaced PATH.
      std::ofstream(script) << "#!/bin/sh\nexit 0\n";
      // A file made by a stream has no execute bit, and a command lookup would pass over it
      // without this.
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::ofstream(dir.path() / "src_valid_mark") << "0";
  }

  // Must stay the first member: `path` and `host` take their paths from it while they are
  // initialised, and destruction in reverse order removes it last.
  test_support::TempDir dir;
  // PATH holds this directory alone, so the commands installed on the test machine are not found
  // by name and deleting a script here makes that command missing.
  test_support::ScopedEnv path{"PATH", dir.str()};
  test_support::FakeHost host{dir.path() / "src_valid_mark", dir.path() / "tunnels"};
};

// A split tunnel keeps mark 0 and puts its route in the main table, so no rule and no second
// `set_host` follow.
const Steps split_tunnel_steps = {"create wg0", "flush_addresses wg0", "add_address wg0 192.0.2.2/32",
                                  "set_host wg0 fwmark=0", "add_route wg0 198.51.100.0/24 table=main"};

TEST_F(HandlersTest, CreateRunsEveryStepInOrder) {
  const auto status = create_interface(*host.context, create_request("wg0", "198.51.100.0/24", ""));
  EXPECT_TRUE(status.is_ok()) << status.message;
  EXPECT_EQ(host.journal.steps(), split_tunnel_steps);
}

TEST_F(HandlersTest, FullTunnelWithDnsGetsItsMarkTableRulesAndResolver) {
  const auto status = create_interface(*host.context, create_request("wg0", "0.0.0.0/0", "192.0.2.53, example.org"));
  EXPECT_TRUE(status.is_ok()) << status.message;
  EXPECT_EQ(host.journal.steps(),
            (Steps{"create wg0", "flush_addresses wg0", "add_address wg0 192.0.2.2/32", "set_host wg0 fwmark=0",
                   "get_host wg0", "set_host wg0 fwmark=51820", "add_route wg0 0.0.0.0/0 table=51820",
                   "add_fwmark_rule -4 51820", "add_main_table_rule -4", "add_guard wg0 -4 fwmark=51820",
                   "set_dns wg0 192.0.2.53 search=example.org"}));
}

// One step made to fail, with the answer and the journal it must lead to.
struct FailureCase {
  // The first word of a journal entry, such as `add_address`. It also ends the test's name, so it
  // must be unique in the table and hold only letters, digits and underscores.
  std::string failing_step;
  std::string message;
  Steps steps;  // the journal: up to the failed step, nothing after it and nothing undone
  // GoogleTest finds this by argument-dependent lookup and prints the step's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.failing_step; }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// `::testing::Test` base beside the one from HandlersTest.
class CreateFailure : public HandlersTest, public ::testing::WithParamInterface<FailureCase> {};

// Each case sends the same full tunnel request with a DNS server, because that path passes through
// every step named in the table, down to `set_dns` as the tenth and last.
TEST_P(CreateFailure, StopsAtTheFailedStepAnswersInternalAndUndoesNothing) {
  host.journal.fail(GetParam().failing_step);
  const auto status = create_interface(*host.context, create_request("wg0", "0.0.0.0/0", "192.0.2.53"));
  EXPECT_EQ(status.code, CallStatus::Code::Internal);
  EXPECT_EQ(status.message, GetParam().message);
  EXPECT_EQ(host.journal.steps(), GetParam().steps);
}

const std::string io_error = "Netlink error: Socket error: Input/output error (os error 5)";

INSTANTIATE_TEST_SUITE_P(
    Steps, CreateFailure,
    ::testing::Values(
        FailureCase{"create", "Failed to create WireGuard interface wg0: " + io_error, {"create wg0 (fails)"}},
        FailureCase{"add_address",
                    "Failed to configure WireGuard interface wg0: " + io_error,
                    {"create wg0", "flush_addresses wg0", "add_address wg0 192.0.2.2/32 (fails)"}},
        FailureCase{"add_fwmark_rule",
                    "Failed to configure routing for WireGuard interface wg0: " + io_error,
                    {"create wg0", "flush_addresses wg0", "add_address wg0 192.0.2.2/32", "set_host wg0 fwmark=0",
                     "get_host wg0", "set_host wg0 fwmark=51820", "add_route wg0 0.0.0.0/0 table=51820",
                     "add_fwmark_rule -4 51820 (fails)"}},
        FailureCase{"set_dns",
                    "Failed to configure DNS for WireGuard interface wg0: DNS error: resolvconf failed",
                    {"create wg0", "flush_addresses wg0", "add_address wg0 192.0.2.2/32", "set_host wg0 fwmark=0",
                     "get_host wg0", "set_host wg0 fwmark=51820", "add_route wg0 0.0.0.0/0 table=51820",
                     "add_fwmark_rule -4 51820", "add_main_table_rule -4", "add_guard wg0 -4 fwmark=51820",
                     "set_dns wg0 192.0.2.53 (fails)"}}),
    [](const auto& param_info) { return param_info.param.failing_step; });

struct RefusalCase {
  // Serves as the test's name, since the refused names and domains contain characters that
  // GoogleTest does not accept there.
  std::string label;
  std::string name;
  std::string dns;
  std::string message;
  friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }
};

class CreateRefusal : public HandlersTest, public ::testing::WithParamInterface<RefusalCase> {};

// The client's own mistakes: INVALID_ARGUMENT with the library's text, and
// the host untouched.
TEST_P(CreateRefusal, AnswersInvalidArgumentBeforeAnyHostChange) {
  // Uses a full tunnel, which has the most steps to run, so a check made too late would show up in
  // the journal.
  const auto status = create_interface(*host.context, create_request(GetParam().name, "0.0.0.0/0", GetParam().dns));
  EXPECT_EQ(status.code, CallStatus::Code::InvalidArgument);
  EXPECT_EQ(status.message, GetParam().message);
  EXPECT_TRUE(host.journal.steps().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CreateRefusal,
    ::testing::Values(RefusalCase{"OptionLikeName", "-d", "",
                                  "Interface setup error: invalid interface name \"-d\": it must not begin with \"-\""},
                      RefusalCase{"NameWithANoBreakSpace",
                                  "wg\xc2\xa0"
                                  "0",
                                  "",
                                  "Interface setup error: invalid interface name \"wg\xc2\xa0"
                                  "0\": it must hold "
                                  "printable ASCII characters only"},
                      RefusalCase{"OversizedNameQuotedByItsStart", std::string(5000, 'w'), "",
                                  "Interface setup error: invalid interface name \"" + std::string(32, 'w') +
                                      "\"... (5000 bytes): it must be 1 to 15 bytes long"},
                      RefusalCase{"SearchDomainWithASemicolon", "wg0", "192.0.2.53, example.com;x",
                                  "DNS error: invalid search domain \"example.com;x\": its labels must hold ASCII "
                                  "letters, digits, \"-\" and \"_\" only"},
                      RefusalCase{"SearchDomainLabelTooLong", "wg0", "192.0.2.53, " + std::string(64, 'a') + ".example",
                                  "DNS error: invalid search domain \"" + std::string(64, 'a') +
                                      ".example\": its labels must be 1 to 63 bytes long"},
                      RefusalCase{
                          "SearchDomainWithANewLine", "wg0", "192.0.2.53, a\nnameserver 203.0.113.9",
                          "DNS error: invalid search domain \"a\\nnameserver 203.0.113.9\": it must not contain white "
                          "space"}),
    [](const auto& param_info) { return param_info.param.label; });

// A default request has no config at all, which is told apart from a config with bad values: the
// message is the handler's own, without a library prefix.
TEST_F(HandlersTest, CreateWithoutConfigIsInvalidArgument) {
  const auto status = create_interface(*host.context, client::CreateInterfaceRequest{});
  EXPECT_EQ(status.code, CallStatus::Code::InvalidArgument);
  EXPECT_EQ(status.message, "Missing interface config in request");
  EXPECT_TRUE(host.journal.steps().empty());
}

TEST_F(HandlersTest, MissingCommandIsInternalAndTouchesNothing) {
  // With the script gone, PATH offers no `ip`. The request itself is valid, hence Internal and not
  // InvalidArgument.
  std::filesystem::remove(dir.path() / "ip");
  const auto status = create_interface(*host.context, create_request("wg0", "0.0.0.0/0", ""));
  EXPECT_EQ(status.code, CallStatus::Code::Internal);
  // Only the beginning is compared, so the wording of the underlying error is left open.
  EXPECT_TRUE(status.message.starts_with("Failed to setup kernel WireGuard API for interface wg0: ")) << status.message;
  EXPECT_TRUE(host.journal.steps().empty());
}

// Starts each test with a full tunnel that the same context has created, because removal works
// only on tunnels recorded there.
class RemoveTest : public HandlersTest {
 protected:
  // This is SetUp and not a constructor because ASSERT_TRUE returns from its function, which a
  // constructor does not allow. If creation fails here, the test body is not run.
  void SetUp() override {
    ASSERT_TRUE(create_interface(*host.context, create_request("wg0", "0.0.0.0/0", "192.0.2.53")).is_ok());
    created = host.journal.steps().size();
  }
  // Cuts off the entries that creation left in the shared journal. Creation logs ten steps, so
  // `created` is 10 and the result begins with the eleventh entry, the first one of the removal.
  Steps removal_steps() const {
    const auto all = host.journal.steps();
    return Steps(all.begin() + static_cast<std::ptrdiff_t>(created), all.end());
  }
  std::size_t created = 0;
};

// The mark is read first (the device still holds it), the rules go before
// the link, and the resolver entry last.
TEST_F(RemoveTest, ReadsTheMarkRemovesRulesThenTheLinkThenDns) {
  const auto status = remove_interface(*host.context, remove_request("wg0"));
  EXPECT_TRUE(status.is_ok()) << status.message;
  EXPECT_EQ(removal_steps(), (Steps{"get_host wg0", "delete_rule -4 fwmark 51820", "delete_rule -4 main",
                                    "remove_guard wg0 -4", "remove wg0", "clear_dns wg0"}));
}

struct RemoveFailureCase {
  std::string failing_step;
  std::string message;
  // Removal steps only, as they are compared with `removal_steps()`.
  Steps steps;
  friend void PrintTo(const RemoveFailureCase& c, std::ostream* out) { *out << c.failing_step; }
};

// A device that cannot be read (deleted behind the daemon's back, its
// wireguard-go gone) is still removed: what the daemon left on the host is
// in the tunnel's record.
TEST_F(RemoveTest, UnreadableDeviceIsRemovedAsRecorded) {
  host.journal.fail("get_host");
  const auto status = remove_interface(*host.context, remove_request("wg0"));
  EXPECT_TRUE(status.is_ok()) << status.message;
  EXPECT_EQ(removal_steps(), (Steps{"get_host wg0 (fails)", "delete_rule -4 fwmark 51820", "delete_rule -4 main",
                                    "remove_guard wg0 -4", "remove wg0", "clear_dns wg0"}));
}

// Only DNS work needs a resolver: a tunnel created without DNS is removed
// without one being asked.
TEST_F(HandlersTest, RemoveOfATunnelWithoutDnsAsksNoResolver) {
  ASSERT_TRUE(create_interface(*host.context, create_request("wg0", "0.0.0.0/0", "")).is_ok());
  const auto created = host.journal.steps().size();
  const auto status = remove_interface(*host.context, remove_request("wg0"));
  EXPECT_TRUE(status.is_ok()) << status.message;
  const auto all = host.journal.steps();
  EXPECT_EQ(Steps(all.begin() + static_cast<std::ptrdiff_t>(created), all.end()),
            (Steps{"get_host wg0", "delete_rule -4 fwmark 51820", "delete_rule -4 main", "remove_guard wg0 -4",
                   "remove wg0"}));
  EXPECT_FALSE(host.context->tunnel("wg0"));
}

// What the daemon did not create is never removed.
TEST_F(HandlersTest, RemoveOfATunnelNotCreatedHereTouchesNothing) {
  // The name is well formed, so it passes the name check and fails only for want of a record:
  // Internal, not InvalidArgument.
  const auto status = remove_interface(*host.context, remove_request("wg9"));
  EXPECT_EQ(status.code, CallStatus::Code::Internal);
  EXPECT_EQ(status.message,
            "Failed to remove WireGuard interface wg9: Interface setup error: interface wg9 was not created by this "
            "daemon; it is left as it is");
  EXPECT_TRUE(host.journal.steps().empty());
}

class RemoveFailure : public RemoveTest, public ::testing::WithParamInterface<RemoveFailureCase> {};

TEST_P(RemoveFailure, StopsAtTheFailedStepAndAnswersInternal) {
  host.journal.fail(GetParam().failing_step);
  const auto status = remove_interface(*host.context, remove_request("wg0"));
  EXPECT_EQ(status.code, CallStatus::Code::Internal);
  EXPECT_EQ(status.message, GetParam().message);
  EXPECT_EQ(removal_steps(), GetParam().steps);
  // The record holds what is left for a later remove: the rules and their
  // mark are gone; the resolver entry is not.
  const auto left = host.context->tunnel("wg0");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->rules.empty());
  EXPECT_EQ(left->fwmark, 0u);
  EXPECT_TRUE(left->dns_set);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RemoveFailure,
    ::testing::Values(
        RemoveFailureCase{"remove",
                          "Failed to remove WireGuard interface wg0: Netlink error: Failed to delete WireGuard "
                          "interface",
                          {"get_host wg0", "delete_rule -4 fwmark 51820", "delete_rule -4 main", "remove_guard wg0 -4",
                           "remove wg0 (fails)"}},
        RemoveFailureCase{
            "remove_guard",
            "Failed to remove WireGuard interface wg0: Netlink error: nftables: cannot delete table",
            {"get_host wg0", "delete_rule -4 fwmark 51820", "delete_rule -4 main", "remove_guard wg0 -4 (fails)"}},
        RemoveFailureCase{"clear_dns",
                          "Failed to remove WireGuard interface wg0: Command returned error status: ``",
                          {"get_host wg0", "delete_rule -4 fwmark 51820", "delete_rule -4 main", "remove_guard wg0 -4",
                           "remove wg0", "clear_dns wg0 (fails)"}}),
    [](const auto& param_info) { return param_info.param.failing_step; });

// The name check comes before the lookup of the record: the text is the library's own, without the
// `Failed to remove` prefix that an unknown name gets.
TEST_F(HandlersTest, RemoveOfAnUnsafeNameIsInvalidArgument) {
  const auto status = remove_interface(*host.context, remove_request("wg 0"));
  EXPECT_EQ(status.code, CallStatus::Code::InvalidArgument);
  EXPECT_EQ(status.message, "Interface setup error: invalid interface name \"wg 0\": it must not contain white space");
  EXPECT_TRUE(host.journal.steps().empty());
}

}  // namespace
}  // namespace kestrune::service
