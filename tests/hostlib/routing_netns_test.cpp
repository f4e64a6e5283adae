// Peer routing against the kernel's routes and rules on veth links, in a
// private network namespace (run under `unshare -n`). This host has no
// WireGuard module, so only the device state (the firewall mark) is kept
// in memory; routes, rules, the `ip` table search and src_valid_mark are
// the kernel's own.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_routing_backend.hpp"
#include "fixtures.hpp"
#include "namespace_guard.hpp"
#include "orvanel_nuvrel/host_context.hpp"
#include "orvanel_nuvrel/host_operations/routing.hpp"
#include "process/child_process.hpp"
#include "recorded_tunnels.hpp"
#include "tunnels/host_routing.hpp"
#include "tunnels/tunnel_rules.hpp"

namespace {

using orvanel_nuvrel::Host;
using orvanel_nuvrel::IpAddrMask;
using orvanel_nuvrel::Peer;
using orvanel_nuvrel::detail::ChildProcess;

// The setting makes the kernel's reverse-path check take a packet's mark into account. It exists
// for IPv4 only, which is why the tests below treat the two families differently.
constexpr const char* src_valid_mark = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

// The context the host's routing backend belongs to, built before it.
struct KernelContext {
  std::unique_ptr<orvanel_nuvrel::HostContext> context =
      orvanel_nuvrel::HostContext::for_host(orvanel_nuvrel::BackendChoice::Kernel);
};

// Routes and rules in the namespace's kernel, the device state in memory.
class KernelRoutesMemoryDevice : private KernelContext, public orvanel_nuvrel::detail::HostRoutingBackend {
 public:
  KernelRoutesMemoryDevice() : HostRoutingBackend(*context, context->transport()) {}

  orvanel_nuvrel::netlink::Result<Host> get_host(std::string_view ifname) override {
    const std::lock_guard lock(mutex_);
    return devices_[std::string(ifname)];
  }
  orvanel_nuvrel::netlink::Result<void> set_host(std::string_view ifname, const Host& host) override {
    const std::lock_guard lock(mutex_);
    devices_[std::string(ifname)] = host;
    return {};
  }
  orvanel_nuvrel::netlink::Result<std::vector<std::uint32_t>> wireguard_marks() override {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> marks;
    for (const auto& [name, host] : devices_) {
      if (host.fwmark && *host.fwmark != 0) marks.push_back(*host.fwmark);
    }
    return marks;
  }
  std::optional<std::uint32_t> fwmark(const std::string& ifname) {
    const std::lock_guard lock(mutex_);
    return devices_[ifname].fwmark;
  }
  // Removes a full tunnel's rules as the daemon does, from its record.
  orvanel_nuvrel::ApiResult remove_tunnel(std::string_view ifname) { return tunnels.remove(ifname, *this, changes); }

  hostlib_test::RecordedTunnels tunnels;
  orvanel_nuvrel::RoutingChanges changes;

 private:
  std::mutex mutex_;
  std::map<std::string, Host> devices_;
};

// Runs a command to its end and returns its standard output. A failure is added to the test's
// result without stopping it, and the caller gets an empty string. The arguments come by value
// because the program name is taken off the front.
std::string run(std::vector<std::string> args) {
  const std::string program = args.front();
  args.erase(args.begin());
  auto output = ChildProcess::run_captured(program, args);
  if (!output || !output->status.success()) {
    ADD_FAILURE() << program << " failed: " << (output ? output->stderr_bytes : output.error().display());
    return {};
  }
  return output->stdout_bytes;
}

int count_lines_with(const std::string& text, const std::string& needle) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    // For the last line find() may return npos, and min() turns that into the end of the text.
    // With "a\nb" the lines end at 1 and 3, and start then becomes 4, which ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start).find(needle) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// Builds a peer with a default key. An address that does not parse makes value() throw, so a
// typing error in a test cannot pass as an empty list.
Peer peer(std::vector<const char*> allowed) {
  Peer p;
  for (const char* a : allowed) p.allowed_ips.push_back(IpAddrMask::parse(a).value());
  return p;
}

class RoutingNetnsTest : public ::testing::Test {
 protected:
  // Each test gets a namespace of its own (this thread's, inherited by the
  // threads and commands it starts), so none sees another's rules.
  void SetUp() override {
    if (!hostlib_test::in_private_network_namespace()) GTEST_FAIL() << "run me under unshare -n";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    run({"ip", "link", "set", "lo", "up"});
    // veth pairs stand in for the tunnel links: this kernel has no dummy.
    for (const std::string name : {"kt0", "kt1"}) {
      run({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"});
      run({"ip", "link", "set", name + "p", "up"});
      run({"ip", "link", "set", name, "up"});
    }
    // The local network, on a link of its own.
    run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
    run({"ip", "link", "set", "lan0p", "up"});
    run({"ip", "link", "set", "lan0", "up"});
    run({"ip", "address", "add", "203.0.113.1/26", "dev", "lan0"});
    run({"ip", "address", "add", "2001:db8:5::1/64", "dev", "lan0", "nodad"});
    test_support::write_file(src_valid_mark, "0");
  }

  KernelRoutesMemoryDevice backend;
};

TEST_F(RoutingNetnsTest, OrdinaryAllowedIpsBecomeMainTableRoutes) {
  ASSERT_TRUE(hostlib_test::route_peers(
      "kt0", {peer({"192.0.2.0/24", "2001:db8:1::/48"}), peer({"192.0.2.0/24", "198.51.100.9/32"})}, backend));
  const auto v4 = run({"ip", "-4", "route", "show", "dev", "kt0"});
  EXPECT_NE(v4.find("192.0.2.0/24 scope link"), std::string::npos) << v4;
  EXPECT_NE(v4.find("198.51.100.9 scope link"), std::string::npos) << v4;
  EXPECT_NE(run({"ip", "-6", "route", "show", "dev", "kt0"}).find("2001:db8:1::/48"), std::string::npos);
  EXPECT_EQ(backend.fwmark("kt0"), std::nullopt);
  // Running the setup again on the same state succeeds (existing routes count).
  EXPECT_TRUE(hostlib_test::route_peers("kt0", {peer({"192.0.2.0/24"})}, backend));
}

TEST_F(RoutingNetnsTest, DefaultRoutesUseTheNextFreeTableAndTwoRulesPerFamily) {
  // Table 51820 already holds an IPv4 route; IPv6's table 51820 is empty.
  run({"ip", "-4", "route", "add", "203.0.113.0/24", "dev", "kt1", "table", "51820"});
  ASSERT_TRUE(hostlib_test::route_peers("kt0", {peer({"0.0.0.0/0", "::/0", "192.0.2.0/24"})}, backend));
  EXPECT_EQ(backend.fwmark("kt0"), 51821u);
  EXPECT_NE(run({"ip", "-4", "route", "show", "table", "51821"}).find("default dev kt0 scope link"), std::string::npos);
  EXPECT_NE(run({"ip", "-6", "route", "show", "table", "51821"}).find("default dev kt0"), std::string::npos);
  EXPECT_EQ(run({"ip", "-4", "route", "show", "dev", "kt0"}), "") << "the IPv4 set gets no routes of its own";
  for (const char* family : {"-4", "-6"}) {
    const auto rules = run({"ip", family, "rule", "show"});
    EXPECT_NE(rules.find("not from all fwmark 0xca6d lookup 51821"), std::string::npos) << rules;
    EXPECT_NE(rules.find("from all lookup main suppress_prefixlength 0"), std::string::npos) << rules;
  }
  EXPECT_EQ(test_support::read_file(src_valid_mark), "1\n");

  const auto record = backend.tunnels.of("kt0");
  ASSERT_TRUE(backend.remove_tunnel("kt0"));
  for (const char* family : {"-4", "-6"}) {
    const auto left = run({"ip", family, "rule", "show"});
    EXPECT_EQ(left.find("fwmark"), std::string::npos) << left;
    EXPECT_EQ(left.find("suppress_prefixlength"), std::string::npos) << left;
  }
  EXPECT_TRUE(orvanel_nuvrel::tunnel_rules::remove(record, {}, backend, backend.changes,
                                                   orvanel_nuvrel::tunnel_rules::RecordedDevice::Present))
      << "missing rules count as removed";
}

TEST_F(RoutingNetnsTest, Ipv6OnlyDefaultRouteLeavesSrcValidMarkAlone) {
  ASSERT_TRUE(hostlib_test::route_peers("kt0", {peer({"::/0"})}, backend));
  EXPECT_EQ(test_support::read_file(src_valid_mark), "0\n");
  EXPECT_EQ(run({"ip", "-4", "rule", "show"}).find("fwmark"), std::string::npos);
  EXPECT_TRUE(backend.remove_tunnel("kt0")) << "IPv4 rules never existed";
}

TEST_F(RoutingNetnsTest, RulesAreExactlyThoseOfTheTunnelsStillUp) {
  const std::string v4_before = run({"ip", "-4", "rule", "show"});
  const std::string v6_before = run({"ip", "-6", "rule", "show"});
  // kt0 routes everything, set up twice; kt1 only IPv6, and gets a mark of
  // its own although its family's table 51820 is empty.
  for (int setup = 0; setup < 2; ++setup) {
    ASSERT_TRUE(hostlib_test::route_peers("kt0", {peer({"0.0.0.0/0", "::/0"})}, backend));
  }
  ASSERT_TRUE(hostlib_test::route_peers("kt1", {peer({"::/0"})}, backend));
  EXPECT_EQ(backend.fwmark("kt0"), 51820u);
  EXPECT_EQ(backend.fwmark("kt1"), 51821u);
  for (const char* family : {"-4", "-6"}) {
    const auto rules = run({"ip", family, "rule", "show"});
    EXPECT_EQ(count_lines_with(rules, "suppress_prefixlength 0"), family == std::string("-4") ? 1 : 2) << rules;
    EXPECT_EQ(count_lines_with(rules, "fwmark 0xca6c lookup 51820"), 1) << rules;
  }

  ASSERT_TRUE(backend.remove_tunnel("kt1"));
  EXPECT_EQ(count_lines_with(run({"ip", "-6", "rule", "show"}), "suppress_prefixlength 0"), 1)
      << "kt0 still routes IPv6 through its own guard";
  EXPECT_EQ(count_lines_with(run({"ip", "-6", "rule", "show"}), "fwmark 0xca6c lookup 51820"), 1);
  ASSERT_TRUE(backend.remove_tunnel("kt0"));
  EXPECT_EQ(run({"ip", "-4", "rule", "show"}), v4_before);
  EXPECT_EQ(run({"ip", "-6", "rule", "show"}), v6_before);
}

// With two full tunnels up, the local network is still reached directly:
// the kernel files the second tunnel's steering rule before the first one's
// guard, so the second tunnel needs a guard of its own.
TEST_F(RoutingNetnsTest, TwoFullTunnelsLeaveTheLocalNetworkInTheMainTable) {
  ASSERT_TRUE(hostlib_test::route_peers("kt0", {peer({"0.0.0.0/0", "::/0"})}, backend));
  ASSERT_TRUE(hostlib_test::route_peers("kt1", {peer({"0.0.0.0/0", "::/0"})}, backend));
  for (const auto& [family, address] : {std::pair{"-4", "203.0.113.5"}, std::pair{"-6", "2001:db8:5::5"}}) {
    const auto route = run({"ip", family, "route", "get", address});
    EXPECT_NE(route.find("dev lan0"), std::string::npos) << route << run({"ip", family, "rule", "show"});
    EXPECT_EQ(route.find("table"), std::string::npos) << route;
    // Elsewhere, traffic still goes into a tunnel.
    const auto far =
        run({"ip", family, "route", "get", family == std::string("-4") ? "203.0.113.200" : "2001:db8:99::5"});
    EXPECT_NE(far.find("dev kt"), std::string::npos) << far;
  }
  ASSERT_TRUE(backend.remove_tunnel("kt0"));
  EXPECT_NE(run({"ip", "-4", "route", "get", "203.0.113.5"}).find("dev lan0"), std::string::npos);
  ASSERT_TRUE(backend.remove_tunnel("kt1"));
  for (const char* family : {"-4", "-6"}) {
    const auto left = run({"ip", family, "rule", "show"});
    EXPECT_EQ(left.find("suppress_prefixlength"), std::string::npos) << left;
  }
}

TEST_F(RoutingNetnsTest, AllowedIpsWithHostBitsAreRoutedAsTheirNetwork) {
  ASSERT_TRUE(hostlib_test::route_peers("kt0", {peer({"198.51.100.77/24", "2001:db8:77::5/48"})}, backend));
  EXPECT_NE(run({"ip", "-4", "route", "show", "dev", "kt0"}).find("198.51.100.0/24 scope link"), std::string::npos);
  EXPECT_NE(run({"ip", "-6", "route", "show", "dev", "kt0"}).find("2001:db8:77::/48"), std::string::npos);
}

TEST_F(RoutingNetnsTest, TwoInterfacesAtOnceGetDifferentTables) {
  std::thread first([&] { EXPECT_TRUE(hostlib_test::route_peers("kt0", {peer({"0.0.0.0/0"})}, backend)); });
  std::thread second([&] { EXPECT_TRUE(hostlib_test::route_peers("kt1", {peer({"0.0.0.0/0"})}, backend)); });
  first.join();
  second.join();
  const std::set<std::uint32_t> marks = {backend.fwmark("kt0").value_or(0), backend.fwmark("kt1").value_or(0)};
  EXPECT_EQ(marks, (std::set<std::uint32_t>{51820, 51821}));
}

}  // namespace
