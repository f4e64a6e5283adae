/*
 * Checks the conversions between the protobuf messages of the client interface and the host
 * library's records, in both directions, and the splitting of a dns text. Going in, a peer's
 * fields are checked in a fixed order and the first bad one ends the conversion with a message,
 * while bad pieces of an interface's address text are merely dropped. Going out, results are
 * mostly compared as serialized bytes, which also shows whether an optional field is present.
 * Value tables feed the parameterised tests, with small helpers building keys, masks and minimal
 * peers.
 */
#include "service/calls/conversion.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>

namespace kestrune::service {
namespace {

namespace hostlib = orvanel_nuvrel;

// A public key whose every byte is 0xAB, written in lower and upper case.
const std::string key_hex(64, 'a');
// Spells the same key as key_hex. It serves as input only, since keys are written back in lower
// case.
const std::string key_hex_upper(64, 'A');
// Differs from key_hex, so a mix-up of the public and the preshared key would show.
const std::string preshared_hex = std::string(32, '5') + std::string(32, 'c');

// The result is dereferenced unchecked, here and in mask, so pass only text known to parse.
hostlib::Key key_of(std::string_view hex) { return *hostlib::Key::from_hex(hex); }
hostlib::IpAddrMask mask(std::string_view text) { return *hostlib::IpAddrMask::parse(text); }

// The smallest message that converts: the public key is the one field a peer must have.
client::Peer peer_message() {
  client::Peer message;
  message.set_public_key(key_hex);
  return message;
}

// Turns parsed values into text so that they compare with plain strings. It takes a range whose
// elements have display(), such as addresses or dns servers.
std::vector<std::string> displays(const auto& values) {
  std::vector<std::string> out;
  for (const auto& value : values) out.push_back(value.display());
  return out;
}

// ---- the address list of an interface ----

struct AddressListCase {
  std::string address;
  std::vector<std::string> expected;
};
// GoogleTest finds this overload by argument type and uses it to describe the case; PrintToString
// escapes control characters, which keeps the blanks in the table readable.
void PrintTo(const AddressListCase& c, std::ostream* out) { *out << testing::PrintToString(c.address); }

class AddressList : public testing::TestWithParam<AddressListCase> {};

TEST_P(AddressList, KeepsThePiecesThatParse) {
  client::InterfaceConfig message;
  message.set_address(GetParam().address);
  const auto config = interface_configuration_from_message(message);
  // Conversion succeeds even if no piece parses; the list is then empty.
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(displays(config->addresses), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AddressList,
    testing::Values(AddressListCase{"10.0.0.2/24, fd00::2/64", {"10.0.0.2/24", "fd00::2/64"}},
                    AddressListCase{"10.0.0.2/24,,word", {"10.0.0.2/24"}}, AddressListCase{"", {}},
                    AddressListCase{"word", {}}, AddressListCase{"10.0.0.2", {"10.0.0.2/32"}},
                    AddressListCase{" 10.0.0.0/24 ", {"10.0.0.0/24"}},
                    AddressListCase{"\t10.0.0.2/24\r\n,\vfd00::2/64\f", {"10.0.0.2/24", "fd00::2/64"}},
                    // No-break space, ideographic space, next line, line separator.
                    AddressListCase{"\u00A010.0.0.2/24\u3000,\u0085fd00::2\u2028", {"10.0.0.2/24", "fd00::2/128"}},
                    // Zero width space is no white space: the piece does not parse.
                    AddressListCase{"\u200B10.0.0.2/24", {}},
                    AddressListCase{"10.0.0.2/24,10.0.0.2/24", {"10.0.0.2/24", "10.0.0.2/24"}},
                    AddressListCase{"10.0.0.2 /24,10.0.0.3/33,10.0.0.4/24", {"10.0.0.4/24"}}));

// ---- InterfaceConfig into InterfaceConfiguration ----

TEST(InterfaceConfigurationFromMessage, CopiesEveryField) {
  client::InterfaceConfig message;
  message.set_name("wg0");
  message.set_prvkey("not parsed here");
  message.set_address("10.0.0.2/24");
  message.set_port(70000);  // narrowed only when the host state is built
  *message.add_peers() = peer_message();
  client::Peer second = peer_message();
  second.set_public_key(std::string(64, 'b'));
  *message.add_peers() = second;

  const auto config = interface_configuration_from_message(message);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->name, "wg0");
  EXPECT_EQ(config->prvkey, "not parsed here");
  EXPECT_EQ(displays(config->addresses), std::vector<std::string>{"10.0.0.2/24"});
  EXPECT_EQ(config->port, 70000u);
  ASSERT_EQ(config->peers.size(), 2u);
  EXPECT_EQ(config->peers[0].public_key, key_of(key_hex));
  // Peers keep the order they have in the message.
  EXPECT_EQ(config->peers[1].public_key, key_of(second.public_key()));
  // Nothing set above supplies an mtu, so it is absent rather than zero.
  EXPECT_EQ(config->mtu, std::nullopt);
}

// One bad peer fails the whole interface, unlike a bad piece of the address text, and no partial
// configuration is returned.
TEST(InterfaceConfigurationFromMessage, FailsWithTheFirstBadPeer) {
  client::InterfaceConfig message;
  *message.add_peers() = peer_message();
  message.add_peers()->set_public_key("short");
  message.add_peers()->mutable_endpoint()->assign("nowhere");
  const auto config = interface_configuration_from_message(message);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "Failed to parse public key");
}

// ---- Peer message into Peer record: failures ----

struct RefusedPeer {
  std::string name;
  // Applied to a valid minimal peer, so whatever is wrong afterwards comes from this change alone.
  std::function<void(client::Peer&)> change;
  std::string message;
};
void PrintTo(const RefusedPeer& c, std::ostream* out) { *out << c.name; }

class PeerFromMessageRefuses : public testing::TestWithParam<RefusedPeer> {};

TEST_P(PeerFromMessageRefuses, NamingTheField) {
  client::Peer message = peer_message();
  GetParam().change(message);
  const auto peer = peer_from_message(message);
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error().message, GetParam().message);
}

// Keys must be exactly 64 hex digits, so base64 is refused. Key errors leave out the offending
// text, while endpoint and allowed IP errors repeat it. An optional field set to an empty string
// is still parsed and refused; only an unset one counts as absent. Allowed IPs are not trimmed,
// hence the two blanks in one message: the first is the separator, the second belongs to the
// value.
INSTANTIATE_TEST_SUITE_P(
    Fields, PeerFromMessageRefuses,
    testing::Values(
        RefusedPeer{"EmptyPublicKey", [](client::Peer& m) { m.clear_public_key(); }, "Failed to parse public key"},
        RefusedPeer{"Base64PublicKey",
                    [](client::Peer& m) { m.set_public_key("q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s="); },
                    "Failed to parse public key"},
        RefusedPeer{"PublicKeyOfSixtyThreeDigits", [](client::Peer& m) { m.set_public_key(std::string(63, 'a')); },
                    "Failed to parse public key"},
        RefusedPeer{"PublicKeyWithNonDigit", [](client::Peer& m) { m.set_public_key(std::string(63, 'a') + "g"); },
                    "Failed to parse public key"},
        RefusedPeer{"EmptyPresharedKey", [](client::Peer& m) { m.set_preshared_key(""); },
                    "Failed to parse preshared key"},
        RefusedPeer{"Base64PresharedKey",
                    [](client::Peer& m) { m.set_preshared_key("q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s="); },
                    "Failed to parse preshared key"},
        RefusedPeer{"HostNameEndpoint", [](client::Peer& m) { m.set_endpoint("vpn.example.com:51820"); },
                    "Failed to parse endpoint address: vpn.example.com:51820"},
        RefusedPeer{"EmptyEndpoint", [](client::Peer& m) { m.set_endpoint(""); }, "Failed to parse endpoint address: "},
        RefusedPeer{"UnbracketedIpv6Endpoint", [](client::Peer& m) { m.set_endpoint("2001:db8::1:51820"); },
                    "Failed to parse endpoint address: 2001:db8::1:51820"},
        RefusedPeer{"EndpointPortTooLarge", [](client::Peer& m) { m.set_endpoint("192.0.2.1:65536"); },
                    "Failed to parse endpoint address: 192.0.2.1:65536"},
        RefusedPeer{"AllowedIpWithLeadingBlank", [](client::Peer& m) { m.add_allowed_ips(" 10.0.0.0/24"); },
                    "Failed to parse allowed IP:  10.0.0.0/24"},
        RefusedPeer{"SecondAllowedIpBad",
                    [](client::Peer& m) {
                      m.add_allowed_ips("10.0.0.0/24");
                      // A prefix of 33 is too long for IPv4. The list is read in order, so this
                      // entry is reported and not the one after it.
                      m.add_allowed_ips("10.0.1.0/33");
                      m.add_allowed_ips("bad");
                    },
                    "Failed to parse allowed IP: 10.0.1.0/33"},
        RefusedPeer{"EmptyAllowedIp", [](client::Peer& m) { m.add_allowed_ips(""); }, "Failed to parse allowed IP: "},
        // The fields are checked in a fixed order: the first bad one is reported.
        RefusedPeer{"PublicKeyBeforePresharedKey",
                    [](client::Peer& m) {
                      // All four fields are bad here; each of the next two rows repairs the one
                      // reported before it, which walks through the order of checks.
                      m.set_public_key("");
                      m.set_preshared_key("");
                      m.set_endpoint("x");
                      m.add_allowed_ips("x");
                    },
                    "Failed to parse public key"},
        RefusedPeer{"PresharedKeyBeforeEndpoint",
                    [](client::Peer& m) {
                      m.set_preshared_key("");
                      m.set_endpoint("x");
                      m.add_allowed_ips("x");
                    },
                    "Failed to parse preshared key"},
        RefusedPeer{"EndpointBeforeAllowedIps",
                    [](client::Peer& m) {
                      m.set_endpoint("x");
                      m.add_allowed_ips("y");
                    },
                    "Failed to parse endpoint address: x"}));

// ---- Peer message into Peer record: values ----

TEST(PeerFromMessage, MinimalPeer) {
  const auto peer = peer_from_message(peer_message());
  ASSERT_TRUE(peer.has_value());
  hostlib::Peer expected;
  expected.public_key = key_of(key_hex);
  // Comparing whole records shows that every other field keeps its default.
  EXPECT_EQ(*peer, expected);
}

TEST(PeerFromMessage, EveryField) {
  client::Peer message;
  message.set_public_key(key_hex_upper);
  message.set_preshared_key(preshared_hex);
  message.set_protocol_version(1);
  message.set_endpoint("[2001:db8::1]:51820");
  message.set_last_handshake(1700000000);
  // The largest value would expose any narrowing or signed step on the way through.
  message.set_tx_bytes(std::numeric_limits<std::uint64_t>::max());
  message.set_rx_bytes(7);
  message.set_persistent_keepalive_interval(25);
  message.add_allowed_ips("10.0.0.0/24");
  // Without a prefix the address stands for a single host, so it comes back as fd00::1/128.
  message.add_allowed_ips("fd00::1");

  const auto peer = peer_from_message(message);
  ASSERT_TRUE(peer.has_value()) << peer.error().message;
  EXPECT_EQ(peer->public_key, key_of(key_hex));
  EXPECT_EQ(peer->preshared_key, key_of(preshared_hex));
  EXPECT_EQ(peer->protocol_version, 1u);
  EXPECT_EQ(peer->endpoint->display(), "[2001:db8::1]:51820");
  EXPECT_EQ(peer->last_handshake, (hostlib::Timestamp{1700000000, 0}));
  EXPECT_EQ(peer->tx_bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(peer->rx_bytes, 7u);
  EXPECT_EQ(peer->persistent_keepalive_interval, 25);
  EXPECT_EQ(peer->allowed_ips, (std::vector{mask("10.0.0.0/24"), mask("fd00::1/128")}));

  // Back to the message: keys in lower case, everything else as it came.
  client::Peer expected = message;
  // Two fields do not return as they came: the key was given in upper case and the second allowed
  // IP without a prefix.
  expected.set_public_key(key_hex);
  expected.set_allowed_ips(1, "fd00::1/128");
  EXPECT_EQ(peer_to_message(*peer).SerializeAsString(), expected.SerializeAsString());
}

TEST(PeerFromMessage, PresenceOfOptionalZeros) {
  client::Peer message = peer_message();
  // Setting an optional field to zero still marks it as present, which is what separates it from
  // the fields left unset.
  message.set_protocol_version(0);
  message.set_last_handshake(0);
  const auto peer = peer_from_message(message);
  EXPECT_EQ(peer->protocol_version, 0u);
  ASSERT_TRUE(peer->last_handshake.has_value());  // the epoch itself, not absent
  EXPECT_TRUE(peer->last_handshake->is_unix_epoch());
  EXPECT_EQ(peer->preshared_key, std::nullopt);
  EXPECT_EQ(peer->endpoint, std::nullopt);
}

// Pairs the interval in the message, if one is set, with the one expected in the record.
class Keepalive : public testing::TestWithParam<std::pair<std::optional<std::uint32_t>, std::optional<std::uint16_t>>> {
};

TEST_P(Keepalive, FitsSixteenBitsOrIsDropped) {
  client::Peer message = peer_message();
  if (GetParam().first) message.set_persistent_keepalive_interval(*GetParam().first);
  EXPECT_EQ(peer_from_message(message)->persistent_keepalive_interval, GetParam().second);
}

// 65535 is the last value that fits. Larger ones become absent instead of being cut to 16 bits,
// where 65536 would turn into 0 and 70000 into 4464.
INSTANTIATE_TEST_SUITE_P(
    Intervals, Keepalive,
    testing::Values(std::pair{std::optional<std::uint32_t>{}, std::optional<std::uint16_t>{}},
                    std::pair{std::optional<std::uint32_t>{0}, std::optional<std::uint16_t>{0}},
                    std::pair{std::optional<std::uint32_t>{25}, std::optional<std::uint16_t>{25}},
                    std::pair{std::optional<std::uint32_t>{65535}, std::optional<std::uint16_t>{65535}},
                    std::pair{std::optional<std::uint32_t>{65536}, std::optional<std::uint16_t>{}},
                    std::pair{std::optional<std::uint32_t>{70000}, std::optional<std::uint16_t>{}},
                    std::pair{std::optional<std::uint32_t>{4294967295u}, std::optional<std::uint16_t>{}}));

// Pairs the unsigned seconds of the message with the signed seconds expected in the record.
class LastHandshake : public testing::TestWithParam<std::pair<std::uint64_t, std::int64_t>> {};

TEST_P(LastHandshake, IsWholeSecondsClampedToAnInstant) {
  client::Peer message = peer_message();
  message.set_last_handshake(GetParam().first);
  EXPECT_EQ(peer_from_message(message)->last_handshake, (hostlib::Timestamp{GetParam().second, 0}));
}

constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max();

// Above the signed 64-bit maximum the value stays at that maximum. A plain conversion of 2^63
// would come out negative, an instant far before the epoch.
INSTANTIATE_TEST_SUITE_P(Seconds, LastHandshake,
                         testing::Values(std::pair{std::uint64_t{0}, std::int64_t{0}},
                                         std::pair{std::uint64_t{1700000000}, std::int64_t{1700000000}},
                                         std::pair{std::uint64_t{max_seconds}, max_seconds},
                                         std::pair{std::uint64_t{1} << 63, max_seconds},
                                         std::pair{std::numeric_limits<std::uint64_t>::max(), max_seconds}));

// ---- Peer record into Peer message: bytes on the wire ----

std::string field(std::uint8_t tag, std::string_view bytes) {
  // Builds a length-delimited protobuf field: tag, length, content. The length takes one byte,
  // which is correct only below 128 bytes; the longest content used here is a key of 64 digits.
  return std::string(1, static_cast<char>(tag)) + std::string(1, static_cast<char>(bytes.size())) + std::string(bytes);
}

TEST(PeerToMessage, WritesOnlyThePublicKeyForABarePeer) {
  hostlib::Peer peer;
  peer.public_key = key_of(key_hex_upper);
  // The zero byte counters do not appear, because a plain field at its default is not written.
  EXPECT_EQ(peer_to_message(peer).SerializeAsString(), field(0x0A, key_hex));
}

TEST(PeerToMessage, WritesPresentOptionalsEvenWhenZero) {
  hostlib::Peer peer;
  peer.public_key = key_of(key_hex);
  peer.protocol_version = 0;
  peer.last_handshake = hostlib::Timestamp{};  // the epoch
  peer.persistent_keepalive_interval = 0;
  // The explicit length of 2 is needed because the second byte is zero and would otherwise end the
  // string literal early.
  const std::string expected = field(0x0A, key_hex) + std::string("\x18\x00", 2)  // protocol_version = 0
                               + std::string("\x28\x00", 2)                       // last_handshake = 0
                               + std::string("\x40\x00", 2);                      // keepalive = 0
  EXPECT_EQ(peer_to_message(peer).SerializeAsString(), expected);
}

TEST(PeerToMessage, WritesEveryFieldInOrder) {
  hostlib::Peer peer;
  peer.public_key = key_of(key_hex);
  peer.preshared_key = key_of(preshared_hex);
  peer.protocol_version = std::numeric_limits<std::uint32_t>::max();
  peer.endpoint = hostlib::SocketAddr::parse("192.0.2.1:51820");
  peer.last_handshake = hostlib::Timestamp{.seconds = 5, .nanoseconds = 999999999};  // fraction dropped
  peer.tx_bytes = 1;
  peer.rx_bytes = 2;
  peer.persistent_keepalive_interval = 25;
  peer.allowed_ips = {mask("10.0.0.0/24"), mask("fd00::1")};
  // Each integer is a tag followed by a varint with seven bits per byte. The largest 32-bit value
  // needs five bytes; sign-extended to 64 bits it would take ten. The tags rise through the
  // message, and a repeated field writes its tag for each entry.
  const std::string expected = field(0x0A, key_hex) + field(0x12, preshared_hex) +
                               std::string("\x18\xFF\xFF\xFF\xFF\x0F") +  // never sign-extended
                               field(0x22, "192.0.2.1:51820") + "\x28\x05" + "\x30\x01" + "\x38\x02" + "\x40\x19" +
                               field(0x4A, "10.0.0.0/24") + field(0x4A, "fd00::1/128");
  EXPECT_EQ(peer_to_message(peer).SerializeAsString(), expected);
}

TEST(PeerToMessage, EndpointForms) {
  hostlib::Peer peer;
  peer.endpoint = hostlib::SocketAddr::parse("[2001:db8::1]:51820");
  // The brackets keep the port apart from the colons of the IPv6 address, and peer_from_message
  // refuses the form without them.
  EXPECT_EQ(peer_to_message(peer).endpoint(), "[2001:db8::1]:51820");
}

TEST(PeerToMessage, AnInstantBeforeTheEpochReportsZeroSeconds) {
  hostlib::Peer peer;
  peer.last_handshake = hostlib::Timestamp{.seconds = -5, .nanoseconds = 0};
  const client::Peer message = peer_to_message(peer);
  ASSERT_TRUE(message.has_last_handshake());
  // Converted directly to unsigned, -5 would become 18446744073709551611. The field stays present,
  // so an early handshake still differs from none.
  EXPECT_EQ(message.last_handshake(), 0u);
}

// ---- Host record into InterfaceData message ----

TEST(InterfaceDataFromHost, HostWithoutPeers) {
  hostlib::Host host;
  host.private_key = key_of(preshared_hex);
  host.fwmark = 51820;
  EXPECT_EQ(interface_data_from_host(host).SerializeAsString(), "");  // key and mark are not carried
  host.listen_port = 51820;
  // 51820 is 3 * 16384 + 20 * 128 + 108. As a varint the low group comes first, with the top bit
  // set on all but the last byte: 108 gives EC, 20 gives 94, and 3 ends it.
  EXPECT_EQ(interface_data_from_host(host).SerializeAsString(), "\x08\xEC\x94\x03");
}

TEST(InterfaceDataFromHost, CarriesEveryPeer) {
  hostlib::Host host;
  host.listen_port = 65535;
  for (const std::string& hex : {key_hex, preshared_hex}) {
    hostlib::Peer peer;
    peer.public_key = key_of(hex);
    peer.tx_bytes = 9;
    // The host keys its peers by public key, so the record needs its key before it is inserted.
    host.peers.emplace(peer.public_key, peer);
  }
  const client::InterfaceData data = interface_data_from_host(host);
  EXPECT_EQ(data.listen_port(), 65535u);
  // Collecting the keys in a set keeps the test free of the order in which the host yields its
  // peers.
  std::set<std::string> keys;
  for (const client::Peer& peer : data.peers()) {
    keys.insert(peer.public_key());
    EXPECT_EQ(peer.tx_bytes(), 9u);
  }
  EXPECT_EQ(keys, (std::set<std::string>{key_hex, preshared_hex}));
}

// ---- the dns text ----

struct DnsCase {
  std::string dns;
  std::vector<std::string> servers;
  std::vector<std::string> search_domains;
};
// Shows a failing case by its quoted dns text, with tabs and other control characters escaped.
void PrintTo(const DnsCase& c, std::ostream* out) { *out << testing::PrintToString(c.dns); }

class SplitDns : public testing::TestWithParam<DnsCase> {};

TEST_P(SplitDns, IntoServersAndSearchDomains) {
  const DnsSettings settings = split_dns(GetParam().dns);
  EXPECT_EQ(displays(settings.servers), GetParam().servers);
  EXPECT_EQ(settings.search_domains, GetParam().search_domains);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitDns,
    testing::Values(
        DnsCase{"10.0.0.1 , example.com", {"10.0.0.1"}, {"example.com"}},
        DnsCase{"example.com,corp.example", {}, {"example.com", "corp.example"}}, DnsCase{"", {}, {""}},
        DnsCase{"10.0.0.1,", {"10.0.0.1"}, {""}},
        DnsCase{" 192.0.2.53 ,\t2001:DB8::53\u00A0", {"192.0.2.53", "2001:db8::53"}, {}},
        DnsCase{"[2001:db8::53]", {}, {"[2001:db8::53]"}},
        DnsCase{"192.0.2.53/32,fe80::1%eth0,192.0.2.53:53", {}, {"192.0.2.53/32", "fe80::1%eth0", "192.0.2.53:53"}},
        DnsCase{"a, ,b", {}, {"a", "", "b"}},
        DnsCase{"EXAMPLE.com , 198.51.100.1, 203.0.113.1", {"198.51.100.1", "203.0.113.1"}, {"EXAMPLE.com"}}));

}  // namespace
}  // namespace kestrune::service
