// get_host: the device dump folded into a Host.

#include <cerrno>

#include <gmock/gmock.h>

#include "netlink_fixture.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "support/wireguard_replies.hpp"

namespace orvanel_nuvrel::netlink::testing {
namespace {

using ::testing::ElementsAre;
using Kind = NetlinkTransportError::Kind;

// Builds a recognisable key from one repeated byte. key_bytes gives the same 32 bytes as an
// attribute payload, so key_of(0xa1) is what a reply with key_bytes(0xa1) must decode to.
Key key_of(std::uint8_t fill) {
  Key::Bytes bytes;
  bytes.fill(fill);
  return Key(bytes);
}

// The wire side of key_of.
Bytes key_bytes(std::uint8_t fill) { return Bytes(32, fill); }

// The text must parse, as the result is dereferenced unchecked.
IpAddrMask address(std::string_view text) { return *IpAddrMask::parse(text); }

// Scripts what the kernel says and hands it to get_host. Each case builds its device messages with
// reply, packs them into datagrams, and compares the Host or the error that read returns.
class GetHostTest : public NetlinkTest {
 protected:
  // The dump arrives in these datagrams.
  Result<Host> read(std::vector<Bytes> datagrams) {
    // The family id has to be answered first: get_host looks it up before it can address the
    // WireGuard dump, so the lookup is message 0 and the dump request message 1.
    kernel.answer_family(wireguard_family);
    kernel.answer(std::move(datagrams));
    return get_host(kernel, "wg0");
  }
  // Puts the attributes into a device message under the same family id that the lookup hands out.
  static Bytes reply(std::initializer_list<Bytes> attributes) { return device_reply(wireguard_family, attributes); }
};

TEST_F(GetHostTest, SendsADumpRequestNamingTheLink) {
  ASSERT_TRUE(read({datagram({done()})}).has_value());
  // Index 1, since index 0 is the family lookup. GENL_HDRLEN marks where the generic netlink
  // header ends and the attributes begin.
  const Request request = sent(1, GENL_HDRLEN);
  // The message type is not a constant but the id learned from the lookup.
  EXPECT_EQ(request.header.nlmsg_type, wireguard_family);
  EXPECT_EQ(request.header.nlmsg_flags, 0x301);
  // The generic netlink header: command, version 1 and two reserved bytes, which stay zero.
  EXPECT_EQ(request.family_header, (Bytes{WG_CMD_GET_DEVICE, 1, 0, 0}));
  // The name alone selects the device; no WGDEVICE_A_IFINDEX is sent beside it.
  ASSERT_THAT(request.attribute_types(), ElementsAre(WGDEVICE_A_IFNAME));
  EXPECT_EQ(request.attributes[0].payload, text("wg0"));
  EXPECT_THAT(debugs(), ElementsAre("Reading Netlink data for interface wg0"));
}

// Walks a full reply with two peers, one with all attributes and one that has had no contact yet,
// and compares the complete Host.
TEST_F(GetHostTest, FoldsDeviceAndPeers) {
  const auto host =
      read({datagram({reply({
                attr(WGDEVICE_A_LISTEN_PORT, u16(51820)),
                attr(WGDEVICE_A_FWMARK, u32(0)),
                attr(WGDEVICE_A_IFINDEX, u32(4)),
                attr(WGDEVICE_A_IFNAME, text("wg0")),
                attr(WGDEVICE_A_PRIVATE_KEY, key_bytes(0x10)),
                attr(WGDEVICE_A_PUBLIC_KEY, key_bytes(0x20)),
                nest(WGDEVICE_A_PEERS,
                     {peer_entry({
                          attr(WGPEER_A_PUBLIC_KEY, key_bytes(0xa1)),
                          attr(WGPEER_A_PRESHARED_KEY, key_bytes(0xa2)),
                          attr(WGPEER_A_LAST_HANDSHAKE_TIME, handshake(1700000000, 250)),
                          attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16(25)),
                          attr(WGPEER_A_TX_BYTES, u64(1000)),
                          attr(WGPEER_A_RX_BYTES, u64(2000)),
                          attr(WGPEER_A_PROTOCOL_VERSION, u32(1)),
                          attr(WGPEER_A_ENDPOINT, ipv4_endpoint("203.0.113.1", 51820)),
                          nest(WGPEER_A_ALLOWEDIPS,
                               {allowed_ip(AF_INET, {192, 0, 2, 0}, 24),
                                allowed_ip(AF_INET6, Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                           128)}),
                      }),
                      peer_entry({
                          attr(WGPEER_A_PUBLIC_KEY, key_bytes(0xb1)),
                          attr(WGPEER_A_PRESHARED_KEY, key_bytes(0)),
                          attr(WGPEER_A_LAST_HANDSHAKE_TIME, handshake(0, 0)),
                          attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16(0)),
                          attr(WGPEER_A_TX_BYTES, u64(0)),
                          attr(WGPEER_A_RX_BYTES, u64(0)),
                          nest(WGPEER_A_ALLOWEDIPS, {}),
                      })}),
            })}),
            datagram({done()})});
  // Streams the error's debug text, so that a decoding failure shows its cause before the result
  // is dereferenced.
  ASSERT_TRUE(host.has_value()) << host.error().debug();

  // Built from what get_host is to keep. The reply also has the interface index, the name and the
  // device's public key, for which nothing is set here.
  Host expected;
  expected.listen_port = 51820;
  expected.fwmark = 0;  // reported, so present
  expected.private_key = key_of(0x10);
  Peer first;
  first.public_key = key_of(0xa1);
  first.preshared_key = key_of(0xa2);
  // Seconds and nanoseconds, in the order of the handshake attribute.
  first.last_handshake = Timestamp{1700000000, 250};
  first.persistent_keepalive_interval = 25;
  first.tx_bytes = 1000;
  first.rx_bytes = 2000;
  // The two trailing zeros are the IPv6 flow info and scope id, which an IPv4 endpoint does not
  // have.
  first.endpoint = SocketAddr{*IpAddr::parse("203.0.113.1"), 51820, 0, 0};
  // One list holds both families, in the order of the nest.
  first.allowed_ips = {address("192.0.2.0/24"), address("2001:db8::1/128")};
  // Peers are keyed by their public key, which is how a later entry for the same peer finds the
  // first one.
  expected.peers.emplace(first.public_key, first);
  // Zero counters, a zero keepalive and a zero handshake time are kept as reported values. The
  // endpoint had no attribute at all and therefore stays unset.
  Peer never_met;
  never_met.public_key = key_of(0xb1);
  never_met.preshared_key = key_of(0);
  never_met.last_handshake = Timestamp{0, 0};  // the epoch
  never_met.persistent_keepalive_interval = 0;
  expected.peers.emplace(never_met.public_key, never_met);
  EXPECT_EQ(*host, expected);
  // The reply did carry protocol version 1 for this peer, but get_host does not take it over.
  EXPECT_EQ(host->peers.at(key_of(0xa1)).protocol_version, std::nullopt);
}

// Three messages in two datagrams describe the first peer piece by piece. Merging has to follow
// two rules: fields absent from a later entry keep their value, and allowed IPs are appended, not
// replaced.
TEST_F(GetHostTest, APeerRepeatedInTheNextMessageKeepsItsFieldsAndGainsItsAllowedIps) {
  // The kernel continues a peer whose allowed IPs did not fit with an entry
  // of only its public key and the rest of its allowed IPs.
  const auto host = read({
      datagram({reply(
          {attr(WGDEVICE_A_LISTEN_PORT, u16(7)), attr(WGDEVICE_A_FWMARK, u32(9)),
           nest(WGDEVICE_A_PEERS,
                {peer_entry({attr(WGPEER_A_PUBLIC_KEY, key_bytes(0xa1)),
                             attr(WGPEER_A_ENDPOINT, ipv4_endpoint("198.51.100.7", 9000)),
                             attr(WGPEER_A_LAST_HANDSHAKE_TIME, handshake(5, 6)), attr(WGPEER_A_RX_BYTES, u64(11)),
                             attr(WGPEER_A_TX_BYTES, u64(12)), attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16(15)),
                             nest(WGPEER_A_ALLOWEDIPS, {allowed_ip(AF_INET, {192, 0, 2, 1}, 32),
                                                        allowed_ip(AF_INET, {192, 0, 2, 2}, 32)})})})})}),
      datagram({reply({attr(WGDEVICE_A_IFNAME, text("wg0")),
                       nest(WGDEVICE_A_PEERS,
                            {peer_entry({attr(WGPEER_A_PUBLIC_KEY, key_bytes(0xa1)),
                                         nest(WGPEER_A_ALLOWEDIPS, {allowed_ip(AF_INET, {192, 0, 2, 3}, 32)})}),
                             peer_entry({attr(WGPEER_A_PUBLIC_KEY, key_bytes(0xb1)),
                                         nest(WGPEER_A_ALLOWEDIPS, {allowed_ip(AF_INET, {198, 51, 100, 0}, 24)})})})}),
                reply({attr(WGDEVICE_A_IFNAME, text("wg0")),
                       nest(WGDEVICE_A_PEERS,
                            {peer_entry({attr(WGPEER_A_PUBLIC_KEY, key_bytes(0xa1)), attr(WGPEER_A_RX_BYTES, u64(99)),
                                         nest(WGPEER_A_ALLOWEDIPS, {allowed_ip(AF_INET, {192, 0, 2, 4}, 32)})})})}),
                done()}),
  });
  ASSERT_TRUE(host.has_value()) << host.error().debug();
  // The later messages have neither port nor mark, so the values from the first one must survive
  // them.
  EXPECT_EQ(host->listen_port, 7);
  EXPECT_EQ(host->fwmark, 9u);
  // Four peer entries arrive, but three of them have the same key, so two peers result.
  ASSERT_EQ(host->peers.size(), 2u);
  const Peer& repeated = host->peers.at(key_of(0xa1));
  // .1 and .2 come from the first message, .3 from the second and .4 from the third. Replacing the
  // list would leave .4 alone.
  EXPECT_THAT(repeated.allowed_ips, ElementsAre(address("192.0.2.1/32"), address("192.0.2.2/32"),
                                                address("192.0.2.3/32"), address("192.0.2.4/32")));
  // The endpoint was in the first entry only. Overwriting the peer with a later entry would lose
  // it, along with handshake, sent bytes and keepalive.
  EXPECT_EQ(repeated.endpoint, (SocketAddr{*IpAddr::parse("198.51.100.7"), 9000, 0, 0}));
  EXPECT_EQ(repeated.last_handshake, (Timestamp{5, 6}));
  EXPECT_EQ(repeated.tx_bytes, 12u);
  EXPECT_EQ(repeated.rx_bytes, 99u);  // carried again, so updated
  EXPECT_EQ(repeated.persistent_keepalive_interval, 15);
  // A peer first seen in a later message is added as usual, behind a continued one in the same
  // nest.
  EXPECT_THAT(host->peers.at(key_of(0xb1)).allowed_ips, ElementsAre(address("198.51.100.0/24")));
}

// Device attributes are folded in order of arrival, so port 2 replaces port 1 even within one
// datagram. What no message mentions stays unset, which differs from the reported mark of 0 above.
TEST_F(GetHostTest, ALaterDeviceValueOverwritesAnEarlierOne) {
  const auto host = read({datagram(
      {reply({attr(WGDEVICE_A_LISTEN_PORT, u16(1))}), reply({attr(WGDEVICE_A_LISTEN_PORT, u16(2))}), done()})});
  ASSERT_TRUE(host.has_value()) << host.error().debug();
  EXPECT_EQ(host->listen_port, 2);
  EXPECT_EQ(host->fwmark, std::nullopt);
  EXPECT_EQ(host->private_key, std::nullopt);
}

// Four entries probe how an allowed IP is put together: one with a family that contradicts its
// address, one without a prefix, one without an address, and one without a family but with two
// addresses.
TEST_F(GetHostTest, AllowedIpEntriesTakeAddressLengthNotFamilyAndSkipIncompleteOnes) {
  const auto host = read({datagram(
      {reply({nest(WGDEVICE_A_PEERS, {peer_entry({attr(WGPEER_A_PUBLIC_KEY, key_bytes(1)),
                                                  nest(WGPEER_A_ALLOWEDIPS,
                                                       {allowed_ip(AF_INET6, {203, 0, 113, 0}, 24),
                                                        nest(0, {attr(WGALLOWEDIP_A_IPADDR, {192, 0, 2, 9})}),
                                                        nest(0, {attr(WGALLOWEDIP_A_CIDR_MASK, u8(8))}),
                                                        nest(0, {attr(WGALLOWEDIP_A_CIDR_MASK, u8(16)),
                                                                 attr(WGALLOWEDIP_A_IPADDR, {198, 51, 100, 0}),
                                                                 attr(WGALLOWEDIP_A_IPADDR, {192, 0, 2, 0})})})})})}),
       done()})});
  ASSERT_TRUE(host.has_value()) << host.error().debug();
  EXPECT_THAT(host->peers.at(key_of(1)).allowed_ips,
              ElementsAre(address("203.0.113.0/24"), address("198.51.100.0/16")));
}

// A no-op between replies ends the read with UnexpectedPayload. The port already decoded is not
// handed out as a partial Host.
TEST_F(GetHostTest, ANoopAmongTheRepliesIsUnexpected) {
  const auto host = read({datagram({reply({attr(WGDEVICE_A_LISTEN_PORT, u16(1))}), noop(), done()})});
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error(), NetlinkTransportError(Kind::UnexpectedPayload));
}

// A refusal by the kernel reaches the caller with its errno text and is not logged as an error by
// get_host; reporting it is up to the caller.
TEST_F(GetHostTest, KernelErrorsPassUnchanged) {
  const auto missing = read({datagram({error(-ENODEV)})});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Netlink payload error: No such device (os error 19)");
  EXPECT_TRUE(errors().empty());
}

// A name and one broken device attribute, already encoded. Peer and allowed IP defects are wrapped
// in their nests first, so all rows have the same form.
struct MalformedCase {
  std::string name;
  Bytes device_attribute;
};

// Builds on GetHostTest for read and reply, and adds the broken attribute as parameter.
class MalformedDumpTest : public GetHostTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedDumpTest, IsRefusedAsUndecodable) {
  // The message around the attribute is well formed and the dump ends properly, so the refusal has
  // to come from decoding the attribute.
  const auto host = read({datagram({reply({GetParam().device_attribute}), done()})});
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().kind(), Kind::ReadResponse);
  // Giving up in the middle of a dump must still close the channel.
  EXPECT_EQ(kernel.open_channels(), 0u);
}

// Wraps the attributes as the sole peer of a device message, for defects one level down.
Bytes peer_with(std::initializer_list<Bytes> attributes) { return nest(WGDEVICE_A_PEERS, {peer_entry(attributes)}); }

// Goes one level deeper: the fields become the sole allowed IP of a peer whose public key has the
// proper length, so that the defect lies in the fields.
Bytes allowed_with(std::initializer_list<Bytes> fields) {
  return peer_with({attr(WGPEER_A_PUBLIC_KEY, key_bytes(1)), nest(WGPEER_A_ALLOWEDIPS, {nest(0, fields)})});
}

// The entry claims 40 bytes where the nest holds 8, so a reader that followed the length would run
// past the end.
Bytes truncated_nest() {
  // A peers nest whose only entry claims more bytes than the nest holds.
  return attr(WGDEVICE_A_PEERS | NLA_F_NESTED, concat({u16(40), u16(NLA_F_NESTED), u32(0)}));
}

// Sizes must match exactly: keys of 31 and 33 bytes both fail, and integers may be neither wider
// nor narrower. The endpoint rows separate two checks: AF_INET with 28 bytes has the size of an
// IPv6 address, while AF_UNIX with 16 bytes has the size of an IPv4 one but an unknown family.
// Nanoseconds must lie between 0 and 999999999. The prefix limit follows the address length, so 33
// fails for 4 bytes and 129 for 16.
INSTANTIATE_TEST_SUITE_P(
    Attributes, MalformedDumpTest,
    ::testing::Values(
        MalformedCase{"PrivateKeyShort", attr(WGDEVICE_A_PRIVATE_KEY, Bytes(31, 1))},
        MalformedCase{"PrivateKeyLong", attr(WGDEVICE_A_PRIVATE_KEY, Bytes(33, 1))},
        MalformedCase{"ListenPortAsU32", attr(WGDEVICE_A_LISTEN_PORT, u32(1))},
        MalformedCase{"FwmarkAsU16", attr(WGDEVICE_A_FWMARK, u16(1))},
        MalformedCase{"PeersTooShortForANest", attr(WGDEVICE_A_PEERS, u16(0))},
        MalformedCase{"PeersEntryPastTheNest", truncated_nest()},
        MalformedCase{"PublicKeyShort", peer_with({attr(WGPEER_A_PUBLIC_KEY, Bytes(16, 1))})},
        MalformedCase{"PresharedKeyLong", peer_with({attr(WGPEER_A_PRESHARED_KEY, Bytes(40, 1))})},
        MalformedCase{"EndpointFamilyAndSizeDisagree",
                      peer_with({attr(WGPEER_A_ENDPOINT, concat({u16(AF_INET), Bytes(26, 0)}))})},
        MalformedCase{"EndpointUnknownFamily",
                      peer_with({attr(WGPEER_A_ENDPOINT, concat({u16(AF_UNIX), Bytes(14, 0)}))})},
        MalformedCase{"EndpointTooShort", peer_with({attr(WGPEER_A_ENDPOINT, Bytes(1, AF_INET))})},
        MalformedCase{"HandshakeShort", peer_with({attr(WGPEER_A_LAST_HANDSHAKE_TIME, u64(1))})},
        MalformedCase{"HandshakeNanosecondsOutOfRange",
                      peer_with({attr(WGPEER_A_LAST_HANDSHAKE_TIME, handshake(1, 1'000'000'000))})},
        MalformedCase{"HandshakeNegativeNanoseconds",
                      peer_with({attr(WGPEER_A_LAST_HANDSHAKE_TIME, handshake(1, -1))})},
        MalformedCase{"RxBytesAsU32", peer_with({attr(WGPEER_A_RX_BYTES, u32(1))})},
        MalformedCase{"TxBytesAsU8", peer_with({attr(WGPEER_A_TX_BYTES, u8(1))})},
        MalformedCase{"KeepaliveAsU8", peer_with({attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u8(1))})},
        MalformedCase{"AllowedIpsNotANest", peer_with({attr(WGPEER_A_ALLOWEDIPS, Bytes{1, 2})})},
        MalformedCase{"AllowedIpAddressOfFiveBytes",
                      allowed_with({attr(WGALLOWEDIP_A_IPADDR, Bytes(5, 1)), attr(WGALLOWEDIP_A_CIDR_MASK, u8(8))})},
        MalformedCase{"AllowedIpv4PrefixAbove32",
                      allowed_with({attr(WGALLOWEDIP_A_IPADDR, Bytes(4, 1)), attr(WGALLOWEDIP_A_CIDR_MASK, u8(33))})},
        MalformedCase{"AllowedIpv6PrefixAbove128",
                      allowed_with({attr(WGALLOWEDIP_A_IPADDR, Bytes(16, 1)), attr(WGALLOWEDIP_A_CIDR_MASK, u8(129))})},
        MalformedCase{"AllowedIpPrefixAsU16",
                      allowed_with({attr(WGALLOWEDIP_A_IPADDR, Bytes(4, 1)), attr(WGALLOWEDIP_A_CIDR_MASK, u16(8))})}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
