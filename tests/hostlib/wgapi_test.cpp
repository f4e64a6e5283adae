// WireGuardApi paths that need no kernel: the checks made at construction
// and the DNS step without nameservers.

#include "orvanel_nuvrel/wgapi_linux.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "fixtures.hpp"
#include "support/log_recorder.hpp"
#include "support/scoped_env.hpp"

namespace {

using orvanel_nuvrel::WireGuardApi;
using orvanel_nuvrel::WireGuardApiError;
using test_support::LoggedLine;
using test_support::LogRecorder;
using test_support::ScopedEnv;
using test_support::TempDir;
using Level = orvanel_nuvrel::log::Severity;

// resolvconf and ip fixtures that record that they ran.
class WireGuardApiTest : public ::testing::Test {
 protected:
  // Each reads its input first: a command that exits before reading would
  // make the library's write fail, by design.
  WireGuardApiTest() {
    for (const char* name : {"resolvconf", "ip"})
      hostlib_test::write_script(dir / name, "/bin/cat > /dev/null\necho ran >> '" + (dir / "ran").string() + "'\n");
  }
  TempDir dir;
  ScopedEnv path{"PATH", dir.str()};
  std::unique_ptr<orvanel_nuvrel::HostContext> host =
      orvanel_nuvrel::HostContext::for_host(orvanel_nuvrel::BackendChoice::Automatic);
};

TEST_F(WireGuardApiTest, CreateChecksTheCommandsAndKeepsTheName) {
  // Has to exist before create is called, because the expected line is logged during that call.
  LogRecorder log;
  auto api = WireGuardApi::create(*host, "wg0");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->ifname(), "wg0");
  EXPECT_TRUE(
      log.contains({Level::Debug, "orvanel_nuvrel::dependencies", "All commands required by nuvrel are available"}));
}

TEST_F(WireGuardApiTest, CreateFailsWithMissingDependency) {
  // The host already exists at this point, so the failure below shows that create looks for the
  // commands itself.
  std::filesystem::remove(dir / "ip");
  auto api = WireGuardApi::create(*host, "wg0");
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().kind(), WireGuardApiError::Kind::MissingDependency);
  EXPECT_FALSE(api.error().refuses_input()) << "the host's fault, not the caller's";
  EXPECT_TRUE(api.error().display().starts_with("Required dependency not found, details: Command `ip`"));
}

TEST_F(WireGuardApiTest, UnsafeNameIsRefusedBeforeTheCommandCheck) {
  // Without PATH the command check could not succeed either. Getting an Interface error instead of
  // MissingDependency therefore proves that the name is checked first.
  ScopedEnv no_path("PATH", std::nullopt);
  LogRecorder log;
  for (const char* name : {"-d", "", "wg0\nx", "much-too-long-name"}) {
    auto api = WireGuardApi::create(*host, name);
    ASSERT_FALSE(api) << name;
    EXPECT_EQ(api.error().kind(), WireGuardApiError::Kind::Interface) << name;
    EXPECT_TRUE(api.error().refuses_input()) << name;
  }
  EXPECT_TRUE(log.lines().empty()) << "the dependency check never ran";
}

TEST_F(WireGuardApiTest, EmptyNameserverListSkipsDnsWhateverTheDomains) {
  auto api = WireGuardApi::create(*host, "wg0");
  ASSERT_TRUE(api);
  // Started only after create, which logs a line of its own; the exact comparison below would
  // otherwise see that one too.
  LogRecorder log;
  EXPECT_TRUE(api->configure_dns({}, {"example.org"}));
  EXPECT_EQ(log.lines(), (std::vector<LoggedLine>{{Level::Warn, "orvanel_nuvrel::wgapi_linux",
                                                   "Received empty DNS server list. Skipping DNS configuration..."}}));
  // The scripts create this file on their first run, so its absence means that neither was
  // started, even though a search domain was given.
  EXPECT_FALSE(test_support::read_file(dir / "ran")) << "no command may run";
}

TEST_F(WireGuardApiTest, NameserversRunResolvconf) {
  auto api = WireGuardApi::create(*host, "wg0");
  ASSERT_TRUE(api);
  EXPECT_TRUE(api->configure_dns({orvanel_nuvrel::IpAddr::parse("192.0.2.53").value()}, {}));
  // Exact equality matters: a second command would have appended a second line. An empty domain
  // list does not keep the nameservers from being set.
  EXPECT_EQ(test_support::read_file(dir / "ran"), "ran\n");
}

}  // namespace
