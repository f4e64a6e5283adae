// Everything of kind "wireguard" against a kernel with the WireGuard module
// (run in the VM test bed, each program in a fresh network namespace).
// `wg` and `ip` read the results back.

#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "netlink/attributes.hpp"
#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "netlink/message.hpp"
#include "netlink/wireguard_attributes.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "shell.hpp"
#include "tunnel_rules.hpp"

namespace orvanel_nuvrel::netlink::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using Kind = NetlinkTransportError::Kind;

// Cuts newlines and spaces off the end so that command output compares equal to a bare key or
// name. Tabs and leading blanks stay, and text made up of nothing but these two characters becomes
// empty, because emptiness is tested before back() is read.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// For commands that are expected to succeed. A non-zero status is recorded without stopping the
// test, so the caller goes on with whatever was printed, error text included. For a pipeline the
// shell reports the status of the last command. Where failure is expected or irrelevant, the tests
// call run instead.
std::string sh(const std::string& command) {
  const auto result = run(command);
  EXPECT_EQ(result.status, 0) << command << ": " << result.output;
  return trimmed(result.output);
}

// Unparsable text is recorded as a failure and gives a default Key, so a missing value is not
// dereferenced and the test can go on.
Key key_from_base64(const std::string& text) {
  auto key = Key::parse(text);
  EXPECT_TRUE(key.has_value()) << text;
  return key.value_or(Key{});
}

// A fresh key pair from `wg` (private keys are clamped, as the kernel keeps them).
struct KeyPair {
  // The base64 texts go into `wg` commands and comparisons with its output; the parsed keys below
  // go to the library calls.
  std::string private_text;
  std::string public_text;
  Key private_key;
  Key public_key;
};

KeyPair generate_keys() {
  KeyPair pair;
  pair.private_text = sh("wg genkey");
  // The public key is derived from the private text just generated, so the private one has to come
  // first. Base64 holds no character that the shell would treat specially in this unquoted echo.
  pair.public_text = sh("echo " + pair.private_text + " | wg pubkey");
  pair.private_key = key_from_base64(pair.private_text);
  pair.public_key = key_from_base64(pair.public_text);
  return pair;
}

// The text must parse as an address with a prefix length, because the result is dereferenced
// without a check. Meant for literals and for the texts of ipv6_hosts.
IpAddrMask address(std::string_view text) { return *IpAddrMask::parse(text); }

// Splits at tabs. An empty field between two tabs is kept, so later fields hold their positions,
// while an empty line gives no fields.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream stream(line);
  for (std::string field; std::getline(stream, field, '\t');) out.push_back(field);
  return out;
}

// `wg show <ifname> dump`: the device line, then one line per peer keyed by public key.
struct WgDump {
  // By position: private key, public key, listen port, fwmark.
  std::vector<std::string> device;
  // Each value is the complete line, the key at 0 included: 1 preshared key, 2 endpoint, 3 allowed
  // IPs, 4 last handshake, 5 bytes received, 6 bytes sent, 7 keepalive.
  std::map<std::string, std::vector<std::string>> peers;
};

WgDump wg_dump(const std::string& ifname) {
  WgDump dump;
  std::istringstream lines(sh("wg show " + ifname + " dump"));
  std::string line;
  // The device line has to be taken off first, or it would be filed as a peer under the private
  // key.
  std::getline(lines, line);
  dump.device = fields(line);
  while (std::getline(lines, line)) {
    auto peer = fields(line);
    // An empty line splits into no fields, so peer[0] would not exist.
    if (!peer.empty()) dump.peers[peer[0]] = peer;
  }
  return dump;
}

// Keeps the order in which the peer holds them, so callers that compare with the kernel's own
// order use an unordered matcher.
std::vector<std::string> allowed_ip_texts(const Peer& peer) {
  std::vector<std::string> texts;
  for (const auto& allowed : peer.allowed_ips) texts.push_back(allowed.display());
  return texts;
}

// Drops empty parts and the "(none)" that `wg` prints in place of an empty list, so a peer without
// allowed IPs gives an empty vector rather than one odd entry.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) {
    if (!part.empty() && part != "(none)") out.push_back(part);
  }
  return out;
}

// Gives each test a wg0 made by the library call itself, not by `ip`. The link is removed
// afterwards, so peers, addresses and routes on it do not carry over into the next test.
class WireGuardTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so no test runs against a missing
  // wg0.
  void SetUp() override { ASSERT_TRUE(create_wireguard_link(kernel_transport(), "wg0").has_value()); }
  // Uses run and drops the status, because a test may have deleted wg0 already.
  void TearDown() override { run("ip link del wg0"); }
};

TEST_F(WireGuardTest, CreatesAnUpWireGuardLinkAndToleratesAnExistingOne) {
  const std::string details = sh("ip -d link show wg0");
  EXPECT_THAT(details, HasSubstr("wireguard"));
  // The comma matters: the flag list may also hold LOWER_UP, which "UP" alone would match.
  EXPECT_THAT(details, HasSubstr(",UP"));
  const auto index = get_link_index(kernel_transport(), "wg0");
  // The outer check is for a failed request, the inner one for a link that was not found; both
  // must hold before the double dereference below.
  ASSERT_TRUE(index.has_value() && index->has_value());
  EXPECT_THAT(sh("ip -o link show wg0"), ::testing::StartsWith(std::to_string(**index) + ": wg0:"));

  ASSERT_TRUE(create_wireguard_link(kernel_transport(), "wg0").has_value());
  // A link that had been deleted and made again would get a new index, so an equal index shows
  // that the second call left it in place.
  EXPECT_EQ(get_link_index(kernel_transport(), "wg0").value(), *index) << "the existing link stays";
}

TEST_F(WireGuardTest, DeletesTheLinkOnceOnly) {
  ASSERT_TRUE(delete_wireguard_link(kernel_transport(), "wg0").has_value());
  // run instead of sh, since a non-zero status is the expected outcome here.
  EXPECT_NE(run("ip link show wg0").status, 0);
  const auto again = delete_wireguard_link(kernel_transport(), "wg0");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), Kind::DeleteLinkFailed);
}

TEST_F(WireGuardTest, AddressesMtuRoutesAndRulesOnAWireGuardLink) {
  ASSERT_TRUE(add_link_address(kernel_transport(), "wg0", address("198.51.100.1/24")).has_value());
  ASSERT_TRUE(add_link_address(kernel_transport(), "wg0", address("2001:db8:1::1/64")).has_value());
  // 1380 stays above 1280, the smallest MTU IPv6 allows, so the IPv6 address just added remains on
  // the link.
  ASSERT_TRUE(set_link_mtu(kernel_transport(), "wg0", 1380).has_value());
  EXPECT_THAT(sh("ip -o addr show dev wg0"), HasSubstr("inet 198.51.100.1/24 brd 198.51.100.255 scope global wg0"));
  EXPECT_THAT(sh("ip -o addr show dev wg0"), HasSubstr("inet6 2001:db8:1::1/64 scope global"));
  EXPECT_THAT(sh("ip -o link show wg0"), HasSubstr(" mtu 1380 "));

  // With a table number the route goes to that table; with std::nullopt, as in the next call, it
  // goes to the main table.
  ASSERT_TRUE(add_route(kernel_transport(), "wg0", address("0.0.0.0/0"), 51820).has_value());
  ASSERT_TRUE(add_route(kernel_transport(), "wg0", address("203.0.113.0/24"), std::nullopt).has_value());
  EXPECT_THAT(sh("ip -d route show table 51820"), HasSubstr("unicast default dev wg0 proto boot scope link"));
  EXPECT_THAT(sh("ip -d route show table main"), HasSubstr("unicast 203.0.113.0/24 dev wg0 proto boot scope link"));

  ASSERT_TRUE(add_fwmark_rule(kernel_transport(), IpVersion::IPv4, 51820).has_value());
  ASSERT_TRUE(add_main_table_rule(kernel_transport(), IpVersion::IPv4).has_value());
  // `ip` prints the mark in hexadecimal and the table in decimal: 51820 is 0xca6c, so both numbers
  // are the same value.
  EXPECT_THAT(sh("ip -4 rule show"), HasSubstr("not from all fwmark 0xca6c lookup 51820"));
  EXPECT_THAT(sh("ip -4 rule show"), HasSubstr("from all lookup main suppress_prefixlength 0"));
  // Two, because the helper matches both the rule carrying the mark and the main table rule added
  // above.
  EXPECT_EQ(delete_tunnel_rules(IpVersion::IPv4, 51820).size(), 2u);
  EXPECT_THAT(sh("ip -4 rule show"), Not(HasSubstr("51820")));
  EXPECT_THAT(sh("ip -4 rule show"), Not(HasSubstr("suppress_prefixlength")));

  ASSERT_TRUE(flush_link_addresses(kernel_transport(), "wg0").has_value());
  // "inet" is also the start of "inet6", so this one check covers both families.
  EXPECT_THAT(sh("ip -o addr show dev wg0"), Not(HasSubstr("inet")));
}

TEST_F(WireGuardTest, SetHostLoadsWhatWgReportsAndGetHostReadsItBack) {
  const KeyPair device = generate_keys();
  const KeyPair first = generate_keys();
  const KeyPair second = generate_keys();
  // Only the private half is used, as a random preshared key.
  const KeyPair shared = generate_keys();

  Host host;
  host.listen_port = 51820;
  host.private_key = device.private_key;
  host.fwmark = 51820;
  // One peer sets each optional field and the other has nothing but its key, so both the presence
  // and the absence of a field are checked on the way in and on the way out.
  Peer full;
  full.public_key = first.public_key;
  full.preshared_key = shared.private_key;
  full.endpoint = SocketAddr{*IpAddr::parse("192.0.2.2"), 51821, 0, 0};
  full.persistent_keepalive_interval = 25;
  full.allowed_ips = {address("198.51.100.2/32"), address("2001:db8::/32")};
  Peer bare;
  bare.public_key = second.public_key;
  host.peers.emplace(full.public_key, full);
  host.peers.emplace(bare.public_key, bare);
  ASSERT_TRUE(set_host(kernel_transport(), "wg0", host).has_value());

  const WgDump dump = wg_dump("wg0");
  ASSERT_EQ(dump.device.size(), 4u);
  EXPECT_EQ(dump.device[0], device.private_text);
  EXPECT_EQ(dump.device[1], device.public_text);
  EXPECT_EQ(dump.device[2], "51820");
  EXPECT_EQ(dump.device[3], "0xca6c");
  ASSERT_EQ(dump.peers.size(), 2u);
  const auto& full_line = dump.peers.at(first.public_text);
  EXPECT_EQ(full_line[1], shared.private_text);
  EXPECT_EQ(full_line[2], "192.0.2.2:51821");
  EXPECT_THAT(split_commas(full_line[3]), ElementsAre("198.51.100.2/32", "2001:db8::/32"));
  EXPECT_EQ(full_line[7], "25");
  const auto& bare_line = dump.peers.at(second.public_text);
  EXPECT_EQ(bare_line[1], "(none)");
  EXPECT_EQ(bare_line[2], "(none)");
  EXPECT_EQ(bare_line[3], "(none)");
  // `wg` prints "off" for a keepalive of zero, while get_host reports the number 0, as adjusted
  // for below.
  EXPECT_EQ(bare_line[7], "off");

  const auto read = get_host(kernel_transport(), "wg0");
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  Host expected = host;
  // As the kernel reports them: handshake and counters always, a zero
  // preshared key and keepalive for a peer without them.
  for (auto& [key, peer] : expected.peers) {
    // No packet has been exchanged, so there has been no handshake and its time is zero.
    peer.last_handshake = Timestamp{0, 0};
    if (!peer.preshared_key) peer.preshared_key = Key{};
    if (!peer.persistent_keepalive_interval) peer.persistent_keepalive_interval = 0;
  }
  EXPECT_EQ(*read, expected) << read->debug() << "\n" << expected.debug();
}

TEST_F(WireGuardTest, SetHostReplacesThePeerSet) {
  const KeyPair old_peer = generate_keys();
  const KeyPair new_peer = generate_keys();
  // The old peer is loaded by `wg`, so it is state that the library did not put there itself.
  sh("wg set wg0 peer " + old_peer.public_text + " allowed-ips 192.0.2.0/24");
  Host host;
  Peer peer;
  peer.public_key = new_peer.public_key;
  peer.allowed_ips = {address("203.0.113.0/24")};
  host.peers.emplace(peer.public_key, peer);
  ASSERT_TRUE(set_host(kernel_transport(), "wg0", host).has_value());
  // `wg` prints one line per peer, so equality with a single key also shows that the old peer is
  // gone.
  EXPECT_EQ(sh("wg show wg0 peers"), new_peer.public_text);
  EXPECT_EQ(sh("wg show wg0 allowed-ips"), new_peer.public_text + "\t203.0.113.0/24");
}

// Many allowed IPs: the kernel's dump cannot hold them in one message and
// repeats the peer; the repeated entries carry only the key and more IPs.
std::vector<std::string> ipv6_hosts(int count, int offset = 0) {
  std::vector<std::string> texts;
  // The number is written in hexadecimal: a count of 600 runs from ::0 to ::257. The first one may
  // be printed back as "2001:db8:7::", so the tests compare parsed or `wg` output and not these
  // raw texts.
  for (int i = 0; i < count; ++i) texts.push_back(fmt::format("2001:db8:7::{:x}/128", i + offset));
  return texts;
}

// `wg set` takes a peer's allowed IPs as one comma-separated argument. The comma goes before each
// text but the first: "a" and "b" give "a,b".
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : ",") + text;
  return out;
}

// How many dump entries name `key`, read with the engine directly.
int dump_entries_for(const Key& key) {
  Message request = Message::generic(0, WG_CMD_GET_DEVICE, WG_GENL_VERSION);
  request.put_string(WGDEVICE_A_IFNAME, "wg0");
  const auto replies = netlink_request_genl(kernel_transport(), std::move(request), flags_dump);
  EXPECT_TRUE(replies.has_value());
  int entries = 0;
  // A failed request counts as no entries, which also fails the caller's check for at least two.
  for (const auto& reply : replies.value_or(Replies{})) {
    (void)for_each_attribute(reply.attributes(GENL_HDRLEN), "device", [&](const nlattr& device) -> Result<void> {
      // An empty success result moves the walk on to the next attribute; an error would end it.
      if (mnl_attr_get_type(&device) != WGDEVICE_A_PEERS) return {};
      return for_each_nested(device, "peers", [&](const nlattr& peer) {
        return for_each_nested(peer, "peer", [&](const nlattr& field) -> Result<void> {
          // The type is tested first, so the comparison reads the payload only of an attribute
          // that holds a key as long as `key`.
          if (mnl_attr_get_type(&field) == WGPEER_A_PUBLIC_KEY &&
              std::equal(key.bytes().begin(), key.bytes().end(), payload_of(field).begin())) {
            ++entries;
          }
          return {};
        });
      });
    });
  }
  return entries;
}

TEST_F(WireGuardTest, APeerSplitAcrossDumpMessagesIsReadWhole) {
  const KeyPair big = generate_keys();
  const KeyPair after = generate_keys();
  const auto many = ipv6_hosts(600);
  // 600 IPv6 and 50 IPv4 addresses make 650 on one peer, so the repeated entries are read with
  // both families present.
  std::vector<std::string> with_ipv4 = many;
  for (int i = 1; i <= 50; ++i) with_ipv4.push_back(fmt::format("203.0.113.{}/32", i));
  // The second peer shows that a peer next to the split one keeps its own allowed IPs and is not
  // merged into it.
  sh("wg set wg0 listen-port 51820 peer " + big.public_text + " endpoint 192.0.2.9:5000 persistent-keepalive 15 " +
     "allowed-ips " + joined(with_ipv4) + " peer " + after.public_text + " allowed-ips 192.0.2.0/24");
  ASSERT_GE(dump_entries_for(big.public_key), 2) << "the kernel did not split the peer: the test proves nothing";

  const auto read = get_host(kernel_transport(), "wg0");
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  ASSERT_EQ(read->peers.size(), 2u);
  const Peer& peer = read->peers.at(big.public_key);
  // `wg` prints the key, a tab and then the addresses parted by spaces. The key is cut off and the
  // spaces become commas so that split_commas can take the rest. The plus sign in a base64 key is
  // an ordinary character in grep's basic patterns.
  const auto listed = split_commas([&] {
    std::string line = sh("wg show wg0 allowed-ips | grep '^" + big.public_text + "'");
    line = line.substr(line.find('\t') + 1);
    std::replace(line.begin(), line.end(), ' ', ',');
    return line;
  }());
  EXPECT_EQ(listed.size(), 650u);
  EXPECT_THAT(allowed_ip_texts(peer), UnorderedElementsAreArray(listed));
  // The fields of the first entry survive the repeated ones.
  EXPECT_EQ(peer.endpoint, (SocketAddr{*IpAddr::parse("192.0.2.9"), 5000, 0, 0}));
  EXPECT_EQ(peer.persistent_keepalive_interval, 15);
  EXPECT_EQ(peer.last_handshake, (Timestamp{0, 0}));
  EXPECT_THAT(allowed_ip_texts(read->peers.at(after.public_key)), ElementsAre("192.0.2.0/24"));
  EXPECT_EQ(read->listen_port, 51820);
}

// An IPv6 allowed IP takes about 40 bytes with its nested attributes, so 2000 of them need some
// 80000. An attribute's length is a 16-bit number and cannot exceed 65535, so a single
// WGPEER_A_ALLOWEDIPS cannot hold them.
TEST_F(WireGuardTest, SetHostLoadsAPeerWithMoreAllowedIpsThanOneAttributeHolds) {
  const KeyPair big = generate_keys();
  Host host;
  Peer peer;
  peer.public_key = big.public_key;
  for (const auto& text : ipv6_hosts(2000)) peer.allowed_ips.push_back(address(text));
  host.peers.emplace(peer.public_key, peer);
  ASSERT_TRUE(set_host(kernel_transport(), "wg0", host).has_value());

  // `wg` puts a peer's addresses on one line and count_lines_with counts lines, so tabs and spaces
  // are turned into newlines first.
  EXPECT_EQ(count_lines_with(sh("wg show wg0 allowed-ips | tr ' \\t' '\\n\\n'"), "2001:db8:7::"), 2000);
  const auto read = get_host(kernel_transport(), "wg0");
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  EXPECT_THAT(allowed_ip_texts(read->peers.at(big.public_key)), UnorderedElementsAreArray(allowed_ip_texts(peer)));

  // Loading it again replaces the allowed IPs rather than adding to them.
  peer.allowed_ips.resize(3);
  // Assigned by index, because emplace would leave the existing entry with its 2000 addresses
  // untouched.
  host.peers[peer.public_key] = peer;
  ASSERT_TRUE(set_host(kernel_transport(), "wg0", host).has_value());
  EXPECT_EQ(count_lines_with(sh("wg show wg0 allowed-ips | tr ' \\t' '\\n\\n'"), "2001:db8:7::"), 3);
}

// Many peers, several to a message, one of them continued in the next:
// the kernel ends up with the same device as `wg setconf` of the same
// configuration gives another link.
TEST_F(WireGuardTest, PackedPeersLeaveTheDeviceWgSetconfLeaves) {
  const KeyPair device = generate_keys();
  const KeyPair shared = generate_keys();
  Host host;
  host.listen_port = 51820;
  host.private_key = device.private_key;
  std::string config = "[Interface]\nPrivateKey = " + device.private_text + "\n";
  for (int i = 0; i < 700; ++i) {
    // Any 32 bytes do for a peer the kernel never shakes hands with.
    Key::Bytes bytes{};
    for (std::size_t b = 2; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>(i * 131 + b * 17);
    bytes[0] = static_cast<std::uint8_t>(i >> 8);
    bytes[1] = static_cast<std::uint8_t>(i);
    Peer peer;
    peer.public_key = Key(bytes);
    peer.endpoint = SocketAddr{*IpAddr::parse("192.0.2.2"), static_cast<std::uint16_t>(40000 + i), 0, 0};
    if (i % 3 == 0) peer.persistent_keepalive_interval = 25;
    if (i % 7 == 0) peer.preshared_key = shared.private_key;
    peer.allowed_ips = {address(fmt::format("2001:db8:1::{:x}/128", i + 1))};
    // An allowed IP belongs to one peer: each of these to its own.
    if (i % 5 == 0) peer.allowed_ips.push_back(address(fmt::format("198.51.100.{}/32", i / 5)));
    if (i == 350) {
      for (const auto& text : ipv6_hosts(2000)) peer.allowed_ips.push_back(address(text));
    }
    config += "\n[Peer]\nPublicKey = " + peer.public_key.display() + "\n";
    if (peer.preshared_key) config += "PresharedKey = " + shared.private_text + "\n";
    config += fmt::format("Endpoint = 192.0.2.2:{}\n", 40000 + i);
    if (peer.persistent_keepalive_interval) config += "PersistentKeepalive = 25\n";
    config += "AllowedIPs = " + joined(allowed_ip_texts(peer)) + "\n";
    host.peers.emplace(peer.public_key, peer);
  }
  ASSERT_TRUE(set_host(kernel_transport(), "wg0", host).has_value());

  sh("ip link add wg1 type wireguard");
  // Longer than one argument may be: written here, not by the shell.
  const std::string path = "/tmp/packed-peers.conf";
  std::ofstream(path) << config;
  sh("wg setconf wg1 " + path);
  const WgDump ours = wg_dump("wg0");
  const WgDump theirs = wg_dump("wg1");
  run("ip link del wg1");
  ASSERT_EQ(ours.peers.size(), 700u);
  EXPECT_EQ(ours.device[0], theirs.device[0]);
  EXPECT_EQ(ours.device[2], "51820");
  for (const auto& [key, line] : theirs.peers) {
    ASSERT_TRUE(ours.peers.contains(key)) << key;
    auto mine = ours.peers.at(key);
    auto wg = line;
    // Allowed IPs in the order the kernel's table lists them.
    auto my_ips = split_commas(mine[3]);
    auto wg_ips = split_commas(wg[3]);
    std::sort(my_ips.begin(), my_ips.end());
    std::sort(wg_ips.begin(), wg_ips.end());
    EXPECT_EQ(my_ips, wg_ips) << key;
    mine[3] = wg[3] = "";
    EXPECT_EQ(mine, wg) << key;
  }

  const auto read = get_host(kernel_transport(), "wg0");
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  ASSERT_EQ(read->peers.size(), host.peers.size());
  for (const auto& [key, peer] : host.peers) {
    const Peer& seen = read->peers.at(key);
    EXPECT_THAT(allowed_ip_texts(seen), UnorderedElementsAreArray(allowed_ip_texts(peer))) << key.display();
    EXPECT_EQ(seen.endpoint, peer.endpoint);
  }
}

TEST_F(WireGuardTest, AHandshakeAndItsCountersAreReadBackAsWgShowsThem) {
  // A second namespace with a WireGuard peer, joined by a veth pair.
  const KeyPair local = generate_keys();
  const KeyPair remote = generate_keys();
  sh("ip netns add remote");
  sh("ip link add veth0 type veth peer name veth1 netns remote");
  sh("ip addr add 192.0.2.1/24 dev veth0 && ip link set veth0 up");
  sh("ip -n remote addr add 192.0.2.2/24 dev veth1 && ip -n remote link set veth1 up && ip -n remote link set lo up");
  sh("ip -n remote link add wg1 type wireguard");
  // `wg set` reads a private key from a file, not from its arguments.
  sh("echo " + remote.private_text + " > /tmp/remote.key");
  // The remote side is given no endpoint for its peer and learns it from the first handshake, so
  // the local side has to start, using the endpoint set below.
  sh("ip netns exec remote wg set wg1 private-key /tmp/remote.key listen-port 51821 peer " + local.public_text +
     " allowed-ips 198.51.100.1/32");
  sh("ip -n remote addr add 198.51.100.2/24 dev wg1 && ip -n remote link set wg1 up");

  Host host;
  host.listen_port = 51820;
  host.private_key = local.private_key;
  Peer peer;
  peer.public_key = remote.public_key;
  peer.endpoint = SocketAddr{*IpAddr::parse("192.0.2.2"), 51821, 0, 0};
  peer.allowed_ips = {address("198.51.100.2/32")};
  host.peers.emplace(peer.public_key, peer);
  ASSERT_TRUE(set_host(kernel_transport(), "wg0", host).has_value());
  ASSERT_TRUE(add_link_address(kernel_transport(), "wg0", address("198.51.100.1/24")).has_value());
  // WireGuard makes a handshake only when there is something to send, so this traffic is what
  // fills the time and the counters.
  sh("ping -c 2 -W 5 198.51.100.2");

  // The two reads stand side by side after the ping has ended, because a packet crossing wg0
  // between them would make the counters differ.
  const WgDump dump = wg_dump("wg0");
  const auto read = get_host(kernel_transport(), "wg0");
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  const Peer& seen = read->peers.at(remote.public_key);
  const auto& line = dump.peers.at(remote.public_text);
  ASSERT_TRUE(seen.last_handshake.has_value());
  EXPECT_GT(seen.last_handshake->seconds, 0);
  EXPECT_EQ(std::to_string(seen.last_handshake->seconds), line[4]);
  EXPECT_EQ(std::to_string(seen.rx_bytes), line[5]);
  EXPECT_EQ(std::to_string(seen.tx_bytes), line[6]);
  EXPECT_GT(seen.rx_bytes, 0u);
  EXPECT_GT(seen.tx_bytes, 0u);
  EXPECT_EQ(seen.endpoint, peer.endpoint);
  // Removing the namespace takes veth1 with it, and a veth end does not outlive its partner. The
  // second command may thus find nothing, which run tolerates.
  run("ip netns del remote");
  run("ip link del veth0");
}

// No fixture here: the link must exist but be of another kind, so a dummy link is used, and then a
// name that has no link at all.
TEST(WireGuardErrorsTest, ReadingALinkThatIsNoWireGuardLinkIsTheKernelsError) {
  sh("ip link add d0 type dummy");
  const auto read = get_host(kernel_transport(), "d0");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), Kind::PayloadError);
  const auto missing = get_host(kernel_transport(), "absent0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Netlink payload error: No such device (os error 19)");
  run("ip link del d0");
}

TEST(WireGuardErrorsTest, TheKernelsReasonSurvivesARequestLargerThanTheReceiveBuffer) {
  // A device set of about 40 KiB that the kernel refuses: one peer with 1000
  // allowed IPs for a device that does not exist. An error reply echoing
  // all of it would not fit the receive buffer.
  Message message = Message::generic(0, WG_CMD_SET_DEVICE, WG_GENL_VERSION);
  message.put_string(WGDEVICE_A_IFNAME, "absent0");
  const auto peers = message.start_nest(WGDEVICE_A_PEERS);
  // Type 0, because the entries of the peer list are told apart by position and not by type.
  const auto entry = message.start_nest(0);
  put_key(message, WGPEER_A_PUBLIC_KEY, generate_keys().public_key);
  const auto allowed_ips = message.start_nest(WGPEER_A_ALLOWEDIPS);
  for (const auto& text : ipv6_hosts(1000)) put_allowed_ip(message, address(text));
  // Nests close innermost first, since an outer one's length has to cover the inner ones.
  message.end_nest(allowed_ips);
  message.end_nest(entry);
  message.end_nest(peers);
  ASSERT_GT(message.bytes().size(), 3 * receive_buffer_size);

  const auto refused = netlink_request_genl(kernel_transport(), std::move(message), flags_request_ack);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Netlink payload error: No such device (os error 19)");
}

// The variable exists so that its initializer registers the guard before main starts the tests.
// Its SetUp then runs ahead of the first test and ends the program before a link is made.
// GoogleTest owns the object and deletes it.
const auto* const guard = ::testing::AddGlobalTestEnvironment(new FreshNamespaceGuard);

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
