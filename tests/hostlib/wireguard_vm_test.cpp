// The host library against a real kernel with the WireGuard module, in the
// VM test bed: every result is read back with ip, wg and the resolver's own
// files. Each test runs in a network namespace of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "fixtures.hpp"
#include "namespace_guard.hpp"
#include "orvanel_nuvrel/wgapi_linux.hpp"
#include "process/child_process.hpp"
#include "support/log_recorder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using hostlib_test::contains;
using hostlib_test::KeyPair;
using hostlib_test::make_keys;
using hostlib_test::net;
using hostlib_test::run;
using hostlib_test::trimmed;
using hostlib_test::try_run;
using orvanel_nuvrel::Host;
using orvanel_nuvrel::InterfaceConfiguration;
using orvanel_nuvrel::IpAddr;
using orvanel_nuvrel::IpAddrMask;
using orvanel_nuvrel::Key;
using orvanel_nuvrel::Peer;
using orvanel_nuvrel::SocketAddr;
using orvanel_nuvrel::WireGuardApi;
using orvanel_nuvrel::detail::ChildOutput;
using orvanel_nuvrel::detail::ChildProcess;
using orvanel_nuvrel::detail::ChildStdin;

// The messages one target logged, in order; cleared afterwards.
std::vector<std::string> take_lines(test_support::LogRecorder& log, std::size_t& seen, std::string_view target) {
  // The recorder keeps its lines; `seen` is the caller's cursor into them. Messages of other
  // targets are skipped here but still count as consumed, because the cursor moves past them too.
  std::vector<std::string> out;
  // One copy serves both the loop and the new cursor, so a message logged by another thread in the
  // meantime is neither lost nor returned twice: the next call picks it up.
  const auto lines = log.lines();
  for (std::size_t i = seen; i < lines.size(); ++i) {
    if (lines[i].target == target) out.push_back(lines[i].message);
  }
  seen = lines.size();
  return out;
}

constexpr std::string_view api_target = "orvanel_nuvrel::wgapi_linux";

// The address texts must parse, since nothing here handles a bad one. An endpoint or keepalive
// that is left out stays empty in the peer, which wg later prints as "(none)" and "off".
Peer make_peer(const Key& key, std::vector<const char*> allowed, std::optional<std::string> endpoint = std::nullopt,
               std::optional<std::uint16_t> keepalive = std::nullopt) {
  Peer peer;
  peer.public_key = key;
  for (const char* a : allowed) peer.allowed_ips.push_back(net(a));
  if (endpoint) peer.endpoint = SocketAddr::parse(*endpoint).value();
  peer.persistent_keepalive_interval = keepalive;
  return peer;
}

// Runs `body` on a thread that lives in the named network namespace; the
// library's sockets and the commands it starts follow that thread.
void in_namespace(const std::string& name, const std::function<void()>& body) {
  // setns moves only the calling thread, so a short-lived thread keeps the test's own thread in
  // its namespace. A failed assertion in here ends this lambda before `body` runs, but not the
  // calling test, which goes on after the join and must check what it got.
  std::thread thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    body();
  });
  // `body` and the lambda hold references to the caller's locals, so the thread must finish before
  // this returns. It also means that two bodies never overlap.
  thread.join();
}

// The running test's host context, as the daemon builds one for its run:
// a test of its own, with its tunnel records in a directory of its own.
orvanel_nuvrel::HostContext& host_context() {
  static std::string test;
  static std::unique_ptr<test_support::TempDir> state;
  static std::unique_ptr<orvanel_nuvrel::HostContext> context;
  const std::string current = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (!context || current != test) {
    context.reset();
    state = std::make_unique<test_support::TempDir>();
    context = orvanel_nuvrel::HostContext::for_host(orvanel_nuvrel::BackendChoice::Automatic, state->path());
    test = current;
  }
  return *context;
}

// One context per network namespace, as each namespace would have a daemon
// of its own: the same name may be a tunnel in both.
orvanel_nuvrel::HostContext& namespace_context(const std::string& ns) {
  static std::map<std::string, std::unique_ptr<orvanel_nuvrel::HostContext>> contexts;
  auto& context = contexts[ns];
  if (!context) {
    static std::vector<std::unique_ptr<test_support::TempDir>> states;
    states.push_back(std::make_unique<test_support::TempDir>());
    context = orvanel_nuvrel::HostContext::for_host(orvanel_nuvrel::BackendChoice::Automatic, states.back()->path());
  }
  return *context;
}

class WireGuardVmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come before unshare and the first ip command, so that nothing is changed outside
    // the test bed. A fatal failure in SetUp also keeps the test body from running.
    if (!hostlib_test::in_private_network_namespace()) GTEST_FAIL() << "kernel tests run only in the VM bed";
    // The new namespace starts with no routes or links but a loopback that is down, hence the ip
    // command after it. Threads and child processes started later inherit it, so fixed names such
    // as kwg0 and table 51820 cannot collide between tests.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    run({"ip", "link", "set", "lo", "up"});
  }
};

// Follows one tunnel through its whole life. The order matters: the dump is read before routing
// sets a mark, and the removal at the end is only a real check because rules, routes and a
// resolver record exist by then.
TEST_F(WireGuardVmTest, CreateConfigureRouteDnsReadRemove) {
  const KeyPair own = make_keys();
  const KeyPair gateway = make_keys();
  const KeyPair office = make_keys();
  auto api = WireGuardApi::create(host_context(), "kwg0");
  ASSERT_TRUE(api) << api.error().display();
  test_support::LogRecorder log;
  std::size_t seen = 0;

  ASSERT_TRUE(api->create_interface());
  EXPECT_EQ(take_lines(log, seen, api_target),
            (std::vector<std::string>{"Creating interface kwg0", "Interface kwg0 uses the kernel WireGuard backend",
                                      "Interface kwg0 created successfully"}));
  const auto link = run({"ip", "-d", "link", "show", "kwg0"});
  EXPECT_TRUE(contains(link, "wireguard")) << link;
  EXPECT_TRUE(contains(link, "<POINTOPOINT,NOARP,UP,LOWER_UP>")) << link;
  ASSERT_TRUE(api->create_interface()) << "an existing link counts as created";

  InterfaceConfiguration config;
  config.name = "kwg0";
  config.prvkey = own.private_text;
  config.addresses = {net("192.0.2.10/24"), net("2001:db8:a::10/64")};
  config.port = 51900;
  config.mtu = 1380;
  config.peers = {make_peer(gateway.public_key, {"0.0.0.0/0", "::/0"}, "198.51.100.2:51820", 25),
                  make_peer(office.public_key, {"203.0.113.0/24", "2001:db8:b::/48"})};
  // Moves the cursor past whatever the repeated create_interface logged, so that the next
  // comparison starts with the configuration's own messages.
  seen = log.lines().size();
  auto configured = api->configure_interface(config);
  ASSERT_TRUE(configured) << configured.error().display();
  const std::string v4 = "192.0.2.10/24", v6 = "2001:db8:a::10/64";
  // The whole sequence is compared, so order and repetition count: each address gives its
  // "Assigning" line twice and then its "assigned" line twice, and the flush comes before the
  // first address. The added messages containing `config.debug()` and the host's debug form are
  // built from the same `config`.
  EXPECT_EQ(take_lines(log, seen, api_target),
            (std::vector<std::string>{
                "Configuring interface kwg0 with config: " + config.debug(),
                "Flushing all existing IP addresses from interface kwg0 before assigning a new one",
                "All existing IP addresses flushed from interface kwg0",
                "Assigning address " + v4 + " to interface kwg0",
                "Assigning address " + v4 + " to interface kwg0",
                "Address " + v4 + " assigned to interface kwg0 successfully",
                "Address " + v4 + " assigned to interface kwg0 successfully",
                "Assigning address " + v6 + " to interface kwg0",
                "Assigning address " + v6 + " to interface kwg0",
                "Address " + v6 + " assigned to interface kwg0 successfully",
                "Address " + v6 + " assigned to interface kwg0 successfully",
                "Applying the WireGuard host configuration for interface kwg0",
                "WireGuard host configuration set for interface kwg0.",
                "WireGuard host configuration: " + Host::from_configuration(config)->debug(),
                "Setting MTU of 1380 for interface kwg0",
                "MTU of 1380 set for interface kwg0, value: {",
                "Interface kwg0 has been successfully configured. It has been assigned the following addresses: "
                "[IpAddrMask { ip: 192.0.2.10, cidr: 24 }, IpAddrMask { ip: 2001:db8:a::10, cidr: 64 }]",
                "Interface kwg0 configured with config: " + config.debug(),
            }));
  // take_lines drops the severity, so this one message is looked up again with its level and
  // target.
  EXPECT_TRUE(log.contains({orvanel_nuvrel::log::Severity::Info, std::string(api_target),
                            "Interface kwg0 has been successfully configured. It has been assigned the following "
                            "addresses: [IpAddrMask { ip: 192.0.2.10, cidr: 24 }, IpAddrMask { ip: 2001:db8:a::10, "
                            "cidr: 64 }]"}));

  // wg's dump: the device line, then one line per peer.
  const auto dump = run({"wg", "show", "kwg0", "dump"});
  // The fields are private key, public key, port and mark. The mark is still "off" because
  // add_peer_routing has not run yet.
  EXPECT_TRUE(contains(dump, own.private_text + "\t" + own.public_text + "\t51900\toff\n")) << dump;
  // After the public key come the preshared key, endpoint, allowed addresses, last handshake,
  // received bytes, sent bytes and keepalive. The three zeros show that no traffic has passed.
  EXPECT_TRUE(contains(dump, gateway.public_text + "\t(none)\t198.51.100.2:51820\t0.0.0.0/0,::/0\t0\t0\t0\t25\n"))
      << dump;
  EXPECT_TRUE(contains(dump, office.public_text + "\t(none)\t(none)\t203.0.113.0/24,2001:db8:b::/48\t0\t0\t0\toff\n"))
      << dump;
  const auto addresses = run({"ip", "addr", "show", "dev", "kwg0"});
  EXPECT_TRUE(contains(addresses, "mtu 1380")) << addresses;
  EXPECT_TRUE(contains(addresses, "inet 192.0.2.10/24")) << addresses;
  EXPECT_TRUE(contains(addresses, "inet6 2001:db8:a::10/64")) << addresses;

  auto routed = api->add_peer_routing(config.peers);
  ASSERT_TRUE(routed) << routed.error().display();
  // 0xca6c is 51820 in hexadecimal: the mark on the device and the routing table have the same
  // number.
  EXPECT_EQ(trimmed(run({"wg", "show", "kwg0", "fwmark"})), "0xca6c");
  const auto routes = run({"ip", "route", "show", "table", "all"});
  EXPECT_TRUE(contains(routes, "default dev kwg0 table 51820 scope link")) << routes;
  EXPECT_FALSE(contains(routes, "203.0.113.0/24")) << "a family with a default route gets no other routes";
  const auto routes6 = run({"ip", "-6", "route", "show", "table", "all"});
  EXPECT_TRUE(contains(routes6, "default dev kwg0 table 51820")) << routes6;
  for (const char* family : {"-4", "-6"}) {
    const auto rules = run({"ip", family, "rule", "show"});
    // Packets without the mark go to the tunnel's table, while WireGuard's own encrypted packets
    // carry it and skip that table; otherwise they would be routed back into the tunnel. The
    // second rule lets the main table answer first but ignores its default route, so more specific
    // local routes still win.
    EXPECT_TRUE(contains(rules, "not from all fwmark 0xca6c lookup 51820")) << rules;
    EXPECT_TRUE(contains(rules, "from all lookup main suppress_prefixlength 0")) << rules;
  }
  // With this setting the kernel's reverse path check takes the mark into account, which matters
  // for replies that arrive for marked packets.
  EXPECT_EQ(test_support::read_file("/proc/sys/net/ipv4/conf/all/src_valid_mark"), "1\n");

  auto dns = api->configure_dns({IpAddr::parse("192.0.2.53").value(), IpAddr::parse("2001:db8::53").value()},
                                {"example.org", "corp.example"});
  ASSERT_TRUE(dns) << dns.error().display();
  const auto record = test_support::read_file("/run/resolvconf/interface/kwg0");
  ASSERT_TRUE(record);
  // The record is compared exactly: servers in the order given, then one search line per domain.
  // The resolver's merged file is only searched for parts, since resolvconf decides its layout.
  EXPECT_EQ(*record, "nameserver 192.0.2.53\nnameserver 2001:db8::53\nsearch example.org\nsearch corp.example\n");
  const auto resolv = test_support::read_file("/etc/resolv.conf").value_or("");
  EXPECT_TRUE(contains(resolv, "nameserver 192.0.2.53\n")) << resolv;
  EXPECT_TRUE(contains(resolv, "example.org")) << resolv;

  seen = log.lines().size();
  auto host = api->read_interface_data();
  ASSERT_TRUE(host) << host.error().display();
  EXPECT_EQ(take_lines(log, seen, api_target),
            (std::vector<std::string>{"Reading host info for interface kwg0", "Host info read for interface kwg0"}));
  EXPECT_EQ(host->listen_port, 51900);
  EXPECT_EQ(host->fwmark, 51820u);
  EXPECT_EQ(host->private_key, Key::parse(own.private_text).value());
  ASSERT_EQ(host->peers.size(), 2u);
  // at() throws for an unknown key, so the size is asserted first and the peers are looked up by
  // public key, not by position.
  const Peer& read_gateway = host->peers.at(gateway.public_key);
  EXPECT_EQ(read_gateway.allowed_ips, config.peers[0].allowed_ips);
  EXPECT_EQ(read_gateway.endpoint, config.peers[0].endpoint);
  EXPECT_EQ(read_gateway.persistent_keepalive_interval, 25);
  // A peer that never shook hands is read back with a time of zero, not with an empty value. A
  // caller that tests only for presence would take it for connected.
  ASSERT_TRUE(read_gateway.last_handshake);
  EXPECT_TRUE(read_gateway.last_handshake->is_unix_epoch());
  EXPECT_EQ(host->peers.at(office.public_key).allowed_ips, config.peers[1].allowed_ips);

  seen = log.lines().size();
  auto removed = api->remove_interface();
  ASSERT_TRUE(removed) << removed.error().display();
  auto removal_lines = take_lines(log, seen, api_target);
  // Must hold before the indexing and the erase below. The third message carries the host's full
  // debug form, so only its beginning is checked; it is then taken out and the other eight are
  // compared exactly.
  ASSERT_EQ(removal_lines.size(), 9u);
  EXPECT_TRUE(
      removal_lines[2].starts_with("WireGuard host configuration: Host { listen_port: 51900, fwmark: Some(51820)"))
      << removal_lines[2];
  removal_lines.erase(removal_lines.begin() + 2);
  EXPECT_EQ(removal_lines, (std::vector<std::string>{
                               "Removing interface kwg0. Getting its WireGuard host configuration first...",
                               "WireGuard host configuration read for interface kwg0",
                               "Cleaning fwmark rules for interface kwg0",
                               "Fwmark rules cleaned for interface kwg0",
                               "Performing removal of interface kwg0",
                               "Interface kwg0 removed successfully. Clearing the dns...",
                               "DNS cleared for interface kwg0",
                               "Interface kwg0 removed successfully",
                           }));
  EXPECT_FALSE(try_run({"ip", "link", "show", "kwg0"}).ok);
  // Rules do not belong to a link and stay when it is deleted, so removal has to take them out for
  // each family separately.
  for (const char* family : {"-4", "-6"}) {
    const auto rules = run({"ip", family, "rule", "show"});
    EXPECT_FALSE(contains(rules, "fwmark")) << rules;
    EXPECT_FALSE(contains(rules, "suppress_prefixlength")) << rules;
  }
  EXPECT_FALSE(test_support::read_file("/run/resolvconf/interface/kwg0"));
  EXPECT_FALSE(contains(test_support::read_file("/etc/resolv.conf").value_or(""), "192.0.2.53"));

  // Removed, it is no tunnel of ours any more: nothing under its name is touched.
  auto again = api->remove_interface();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "Interface setup error: interface kwg0 was not created by this daemon; it is left as it is");
}

// A single IPv4 route in table 51820 marks that number as taken. The IPv6 table of the same number
// is empty, yet both families must move on to 51821, because the device has one mark for both.
TEST_F(WireGuardVmTest, BusyTableIsSkippedForBothFamilies) {
  run({"ip", "link", "add", "kd0", "type", "dummy"});
  run({"ip", "link", "set", "kd0", "up"});
  run({"ip", "route", "add", "203.0.113.0/24", "dev", "kd0", "table", "51820"});
  auto api = WireGuardApi::create(host_context(), "kwg0");
  ASSERT_TRUE(api);
  ASSERT_TRUE(api->create_interface());
  InterfaceConfiguration config;
  config.prvkey = make_keys().private_text;
  config.peers = {make_peer(make_keys().public_key, {"0.0.0.0/0", "::/0"})};
  ASSERT_TRUE(api->configure_interface(config));
  ASSERT_TRUE(api->add_peer_routing(config.peers));
  // 0xca6d is 51821, the next number after the busy table.
  EXPECT_EQ(trimmed(run({"wg", "show", "kwg0", "fwmark"})), "0xca6d");
  EXPECT_TRUE(contains(run({"ip", "route", "show", "table", "51821"}), "default dev kwg0"));
  EXPECT_TRUE(contains(run({"ip", "-6", "route", "show", "table", "51821"}), "default dev kwg0"));
  // The route that was there before is left alone; the tunnel's setup must not reuse or clear a
  // table that holds somebody else's routes.
  EXPECT_TRUE(contains(run({"ip", "route", "show", "table", "51820"}), "203.0.113.0/24 dev kd0"));
  EXPECT_EQ(test_support::read_file("/proc/sys/net/ipv4/conf/all/src_valid_mark"), "1\n");
  ASSERT_TRUE(api->remove_interface());
  EXPECT_FALSE(contains(run({"ip", "rule", "show"}), "fwmark"));
}

TEST_F(WireGuardVmTest, ExistingMarkIsReusedWithoutRunningIp) {
  // An `ip` wrapper first on "PATH" records every run of the command.
  test_support::TempDir wrapper;
  const auto calls = wrapper / "calls";
  // The real path is looked up before PATH changes. Looked up afterwards it would be the wrapper,
  // which would then execute itself without end.
  std::string real_ip = trimmed(run({"sh", "-c", "command -v ip"}));
  hostlib_test::write_script(wrapper / "ip",
                             "echo \"$*\" >> '" + calls.string() + "'\nexec '" + real_ip + "' \"$@\"\n");
  test_support::ScopedEnv path("PATH", hostlib_test::path_with(wrapper));

  auto marked = WireGuardApi::create(host_context(), "kwg0");
  auto unmarked = WireGuardApi::create(host_context(), "kwg1");
  ASSERT_TRUE(marked && unmarked);
  ASSERT_TRUE(marked->create_interface() && unmarked->create_interface());
  // A mark set from outside decides the table: 7 here means table 7 and a rule for fwmark 0x7,
  // with no search for a free number.
  run({"wg", "set", "kwg0", "fwmark", "7"});
  const std::vector<Peer> peers = {make_peer(make_keys().public_key, {"0.0.0.0/0"})};

  ASSERT_TRUE(marked->add_peer_routing(peers));
  // This check has to stay ahead of the ip commands that the test runs itself just below, since
  // they find the wrapper through the same PATH and would create the file.
  EXPECT_FALSE(test_support::read_file(calls)) << "ip ran although the device had a mark";
  EXPECT_EQ(trimmed(run({"wg", "show", "kwg0", "fwmark"})), "0x7");
  EXPECT_TRUE(contains(run({"ip", "route", "show", "table", "7"}), "default dev kwg0"));
  EXPECT_TRUE(contains(run({"ip", "rule", "show"}), "not from all fwmark 0x7 lookup 7"));

  // The same wrapper sees the probe for a device without a mark.
  std::filesystem::remove(calls);
  ASSERT_TRUE(unmarked->add_peer_routing(peers));
  // Both families' tables, since the mark is one number for both.
  EXPECT_EQ(test_support::read_lines(calls),
            (std::vector<std::string>{"-4 route show table 51820", "-6 route show table 51820"}));
}

TEST_F(WireGuardVmTest, TwoInterfacesSetUpAtOnceGetDifferentTables) {
  const std::vector<std::string> names = {"kwg0", "kwg1", "kwg2"};
  // The interfaces are created on this thread first. That also builds the test's context before
  // the threads ask for it; host_context has no lock, so later calls may only find it ready.
  for (const auto& name : names) {
    auto api = WireGuardApi::create(host_context(), name);
    ASSERT_TRUE(api && api->create_interface());
  }
  std::vector<std::thread> threads;
  for (const auto& name : names) {
    threads.emplace_back([&name] {
      auto api = WireGuardApi::create(host_context(), name);
      // All threads start from the same first candidate, so choosing a number and claiming it must
      // not interleave between interfaces. The empty key does no harm, as this test looks only at
      // the marks chosen for the allowed addresses.
      auto routed = api->add_peer_routing({make_peer(Key(), {"0.0.0.0/0"})});
      EXPECT_TRUE(routed) << (routed ? "" : routed.error().display());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> marks;
  for (const auto& name : names) marks.insert(trimmed(run({"wg", "show", name, "fwmark"})));
  // A set makes the result independent of which thread came first, and two interfaces with the
  // same mark would leave fewer than three entries. The values are 51820, 51821 and 51822.
  EXPECT_EQ(marks, (std::set<std::string>{"0xca6c", "0xca6d", "0xca6e"}));
}

TEST_F(WireGuardVmTest, TunnelBetweenTwoNamespacesCarriesTraffic) {
  run({"ip", "netns", "add", "kt-one"});
  run({"ip", "netns", "add", "kt-two"});
  run({"ip", "-n", "kt-one", "link", "set", "lo", "up"});
  run({"ip", "-n", "kt-two", "link", "set", "lo", "up"});
  run({"ip", "-n", "kt-one", "link", "add", "veth-one", "type", "veth", "peer", "name", "veth-two", "netns", "kt-two"});
  run({"ip", "-n", "kt-one", "address", "add", "192.0.2.1/24", "dev", "veth-one"});
  run({"ip", "-n", "kt-two", "address", "add", "192.0.2.2/24", "dev", "veth-two"});
  run({"ip", "-n", "kt-one", "link", "set", "veth-one", "up"});
  run({"ip", "-n", "kt-two", "link", "set", "veth-two", "up"});

  const KeyPair one = make_keys();
  const KeyPair two = make_keys();
  const auto bring_up = [](const char* ns, const KeyPair& own, const KeyPair& other, const char* address,
                           std::uint32_t port, const char* other_tunnel, const std::string& other_endpoint) {
    auto api = WireGuardApi::create(namespace_context(ns), "kwg0");
    ASSERT_TRUE(api);
    ASSERT_TRUE(api->create_interface());
    InterfaceConfiguration config;
    config.name = "kwg0";
    config.prvkey = own.private_text;
    config.addresses = {net(address)};
    config.port = port;
    config.peers = {make_peer(other.public_key, {other_tunnel}, other_endpoint)};
    auto configured = api->configure_interface(config);
    ASSERT_TRUE(configured) << configured.error().display();
    // Each side has only a /32 address, which gives no route to the other end. The route for the
    // peer's allowed address has to come from this call, or the pings below would find no way.
    auto routed = api->add_peer_routing(config.peers);
    ASSERT_TRUE(routed) << routed.error().display();
  };
  in_namespace("kt-one",
               [&] { bring_up("kt-one", one, two, "198.51.100.1/32", 51820, "198.51.100.2/32", "192.0.2.2:51821"); });
  in_namespace("kt-two",
               [&] { bring_up("kt-two", two, one, "198.51.100.2/32", 51821, "198.51.100.1/32", "192.0.2.1:51820"); });

  // WireGuard shakes hands only when there is something to send, so this ping is what produces the
  // handshake and the counters read next.
  EXPECT_TRUE(try_run({"ip", "netns", "exec", "kt-one", "ping", "-c", "2", "-W", "5", "198.51.100.2"}).ok);
  Peer first;
  in_namespace("kt-one", [&] {
    auto host = WireGuardApi::create(namespace_context("kt-one"), "kwg0")->read_interface_data();
    ASSERT_TRUE(host);
    first = host->peers.at(two.public_key);
  });
  // A failed assertion inside the thread's lambda does not stop the test, so this has to be
  // asserted here before the value is used.
  ASSERT_TRUE(first.last_handshake);
  EXPECT_FALSE(first.last_handshake->is_unix_epoch());
  EXPECT_GT(first.tx_bytes, 0u);
  EXPECT_GT(first.rx_bytes, 0u);
  EXPECT_EQ(first.endpoint, SocketAddr::parse("192.0.2.2:51821"));

  // Now the other side starts. The counters only grow while the interface exists, so both must be
  // strictly above the values kept in `first`.
  EXPECT_TRUE(try_run({"ip", "netns", "exec", "kt-two", "ping", "-c", "2", "-W", "5", "198.51.100.1"}).ok);
  in_namespace("kt-one", [&] {
    auto host = WireGuardApi::create(namespace_context("kt-one"), "kwg0")->read_interface_data();
    ASSERT_TRUE(host);
    const Peer& later = host->peers.at(two.public_key);
    EXPECT_GT(later.tx_bytes, first.tx_bytes);
    EXPECT_GT(later.rx_bytes, first.rx_bytes);
  });

  for (const char* ns : {"kt-one", "kt-two"}) {
    // The interface is removed from inside its namespace, where its link and rules live, before
    // that namespace is deleted. Named namespaces outlast the test's own one, and a leftover would
    // make the next `ip netns add` fail.
    in_namespace(ns, [ns] { EXPECT_TRUE(WireGuardApi::create(namespace_context(ns), "kwg0")->remove_interface()); });
    run({"ip", "netns", "del", ns});
  }
}

}  // namespace
