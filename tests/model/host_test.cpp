#include "orvanel_nuvrel/model/host.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvanel_nuvrel {
namespace {

Key filled_key(std::uint8_t byte) {
  Key::Bytes bytes{};
  bytes.fill(byte);
  return Key(bytes);
}

// Dereferenced without a check, so the text must be a valid address with a prefix length.
IpAddrMask mask(std::string_view text) { return *IpAddrMask::parse(text); }

// A configuration with a secret of every kind, each with a distinct byte.
class HostModel : public testing::Test {
 protected:
  // Different fill bytes make a mixed-up key visible in a comparison, and let the secrecy test
  // search for each secret without matching the public key.
  const Key private_key = filled_key(0xA5);
  const Key preshared_key = filled_key(0x5A);
  const Key public_key = filled_key(0x11);

  Peer peer() const {
    Peer peer;
    peer.public_key = public_key;
    peer.preshared_key = preshared_key;
    peer.endpoint = SocketAddr::parse("192.0.2.1:51820");
    peer.last_handshake = Timestamp{.seconds = 5, .nanoseconds = 0};
    peer.allowed_ips = {mask("10.0.0.0/24")};
    return peer;
  }

  InterfaceConfiguration configuration() const {
    return InterfaceConfiguration{.name = "wg0",
                                  .prvkey = private_key.display(),
                                  .addresses = {mask("10.0.0.2/24")},
                                  .port = 51820,
                                  .peers = {peer()},
                                  .mtu = std::nullopt};
  }

  // Every text form a secret could leak in.
  std::vector<std::string> secret_texts() const {
    return {private_key.display(), private_key.to_hex(), preshared_key.display(), preshared_key.to_hex()};
  }
};

TEST_F(HostModel, PeerDebugForm) {
  // The preshared key is set in this peer but has no place in the expected text; the closing ".."
  // stands for fields that are held back.
  EXPECT_EQ(peer().debug(),
            "Peer { public_key: " + public_key.to_hex() +
                ", protocol_version: None, endpoint: Some(192.0.2.1:51820), "
                "last_handshake: Some(SystemTime { tv_sec: 5, tv_nsec: 0 }), tx_bytes: 0, rx_bytes: 0, "
                "persistent_keepalive_interval: None, allowed_ips: [IpAddrMask { ip: 10.0.0.0, cidr: 24 }], .. }");

  Peer full = peer();
  full.protocol_version = 1;
  full.endpoint = SocketAddr::parse("[2001:db8::1]:51820");
  full.last_handshake.reset();
  // This is 2^64 - 1, the largest count the field can hold; a signed conversion on the way to text
  // would print -1.
  full.tx_bytes = 18446744073709551615u;
  full.rx_bytes = 7;
  full.persistent_keepalive_interval = 25;
  full.allowed_ips = {};
  EXPECT_EQ(full.debug(), "Peer { public_key: " + public_key.to_hex() +
                              ", protocol_version: Some(1), endpoint: Some([2001:db8::1]:51820), "
                              "last_handshake: None, tx_bytes: 18446744073709551615, rx_bytes: 7, "
                              "persistent_keepalive_interval: Some(25), allowed_ips: [], .. }");
}

TEST_F(HostModel, HostDebugForm) {
  Host host = *Host::from_configuration(configuration());
  // A mark of zero is a value and prints as Some(0), unlike the absent mark further down. Building
  // from a configuration leaves the mark empty, so it is set by hand.
  host.fwmark = 0;
  EXPECT_EQ(host.debug(), "Host { listen_port: 51820, fwmark: Some(0), peers: {" + public_key.to_hex() + ": " +
                              peer().debug() + "}, .. }");

  host.peers.clear();
  host.fwmark.reset();
  EXPECT_EQ(host.debug(), "Host { listen_port: 51820, fwmark: None, peers: {}, .. }");
}

TEST_F(HostModel, HostDebugFormListsEveryPeer) {
  InterfaceConfiguration config = configuration();
  Peer second = peer();
  second.public_key = filled_key(0x22);
  config.peers.push_back(second);
  const std::string debug = Host::from_configuration(config)->debug();
  // Each entry is searched for separately, so the order in which the peers are listed is left
  // open.
  EXPECT_NE(debug.find(public_key.to_hex() + ": Peer { public_key: " + public_key.to_hex()), std::string::npos);
  EXPECT_NE(debug.find(second.public_key.to_hex() + ": Peer { public_key: " + second.public_key.to_hex()),
            std::string::npos);
  EXPECT_NE(debug.find(" .. }, "), std::string::npos);  // entries separated by ", "
}

TEST_F(HostModel, InterfaceConfigurationDebugForm) {
  InterfaceConfiguration config = configuration();
  // The quote in the name must come out escaped, or it would seem to end the name early in the
  // log.
  config.name = "wg\"0";
  EXPECT_EQ(config.debug(),
            "InterfaceConfiguration { name: \"wg\\\"0\", addresses: [IpAddrMask { ip: 10.0.0.2, "
            "cidr: 24 }], port: 51820, peers: [" +
                peer().debug() + "], mtu: None, .. }");
  config.mtu = 1420;
  config.peers.clear();
  config.addresses.clear();
  EXPECT_EQ(config.debug(),
            "InterfaceConfiguration { name: \"wg\\\"0\", addresses: [], port: 51820, peers: [], mtu: Some(1420), .. }");
}

TEST_F(HostModel, InterfaceConfigurationDebugFormWithinABudgetCountsThePeersLeftOut) {
  InterfaceConfiguration config = configuration();
  config.peers.clear();
  std::vector<std::string> forms;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    Peer each = peer();
    each.public_key = filled_key(i);
    config.peers.push_back(each);
    forms.push_back(each.debug());
  }
  const auto with_peers = [&](const std::string& list) {
    return "InterfaceConfiguration { name: \"wg0\", addresses: [IpAddrMask { ip: 10.0.0.2, cidr: 24 }], port: 51820, "
           "peers: [" +
           list + "], mtu: None, .. }";
  };
  const struct {
    std::size_t budget;
    std::string peers;
  } cases[] = {
      {0, forms[0] + ", .. 2 more"},  // one peer is always shown
      {forms[0].size(), forms[0] + ", .. 2 more"},
      {forms[0].size() + 2, forms[0] + ", " + forms[1] + ", .. 1 more"},
      {std::numeric_limits<std::size_t>::max(), forms[0] + ", " + forms[1] + ", " + forms[2]},
  };
  for (const auto& c : cases) EXPECT_EQ(config.debug(c.budget), with_peers(c.peers)) << "budget " << c.budget;
  EXPECT_EQ(config.debug(std::numeric_limits<std::size_t>::max()), config.debug());
  config.peers.clear();
  EXPECT_EQ(config.debug(0), with_peers(""));
}

TEST_F(HostModel, DebugFormsNeverShowSecrets) {
  InterfaceConfiguration config = configuration();
  const Host host = *Host::from_configuration(config);
  config.prvkey = private_key.to_hex();  // the other accepted form of the same key
  // `configuration()` holds the private key in its display form and `config` holds it in
  // hexadecimal, so neither way of writing prvkey may slip through.
  for (const std::string& debug : {peer().debug(), host.debug(), configuration().debug(), config.debug()}) {
    for (const std::string& secret : secret_texts()) {
      EXPECT_EQ(debug.find(secret), std::string::npos) << debug;
    }
  }
}

TEST_F(HostModel, HostFromConfiguration) {
  const auto host = Host::from_configuration(configuration());
  ASSERT_TRUE(host.has_value()) << host.error().debug();
  EXPECT_EQ(host->listen_port, 51820);
  EXPECT_EQ(host->private_key, private_key);
  EXPECT_EQ(host->fwmark, std::nullopt);
  ASSERT_EQ(host->peers.size(), 1u);
  EXPECT_EQ(host->peers.at(public_key), peer());
}

TEST_F(HostModel, HostFromConfigurationReadsAHexPrivateKey) {
  InterfaceConfiguration config = configuration();
  config.prvkey = private_key.to_hex();
  EXPECT_EQ(Host::from_configuration(config)->private_key, private_key);
}

// HostModel is already a gtest Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class ListenPort : public HostModel, public testing::WithParamInterface<std::pair<std::uint32_t, std::uint16_t>> {};

TEST_P(ListenPort, IsTheLowSixteenBitsOfThePort) {
  InterfaceConfiguration config = configuration();
  config.port = GetParam().first;
  EXPECT_EQ(Host::from_configuration(config)->listen_port, GetParam().second);
}

// A port that is too large is not refused but cut to sixteen bits: 70000 - 65536 gives 4464, and
// 65536 itself gives 0.
INSTANTIATE_TEST_SUITE_P(Ports, ListenPort,
                         testing::Values(std::pair{0u, 0}, std::pair{65535u, 65535}, std::pair{65536u, 0},
                                         std::pair{70000u, 4464}, std::pair{4294967295u, 65535}));

TEST_F(HostModel, HostFromConfigurationRefusesABadPrivateKey) {
  InterfaceConfiguration config = configuration();
  // 32 bytes take 44 base64 characters, the last of them "=". Keeping 43 drops just that sign, so
  // the error is about padding and not about length.
  config.prvkey = private_key.display().substr(0, 43);
  const auto host = Host::from_configuration(config);
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().display(), "WireGuard key error");
  EXPECT_EQ(host.error().debug(), "KeyDecode(InvalidPadding)");
}

TEST_F(HostModel, LaterPeerWithTheSameKeyWins) {
  InterfaceConfiguration config = configuration();
  Peer later = peer();
  later.preshared_key.reset();
  later.allowed_ips = {mask("10.0.1.0/24"), mask("fd00::/64")};
  Peer other = peer();
  other.public_key = filled_key(0x22);
  // The two entries with the same key are not neighbours, so a repeat must be noticed across the
  // whole list. The later one replaces the earlier as a whole: its preshared key is gone and only
  // the new allowed addresses remain, with nothing merged.
  config.peers = {peer(), other, later};

  const auto host = Host::from_configuration(config);
  ASSERT_EQ(host->peers.size(), 2u);
  EXPECT_EQ(host->peers.at(public_key), later);
  EXPECT_EQ(host->peers.at(other.public_key), other);
}

}  // namespace
}  // namespace orvanel_nuvrel
