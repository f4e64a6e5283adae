// set_host: the device message, then the peers, as many to a message as
// its peers attribute holds.

#include <arpa/inet.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <cerrno>
#include <set>

#include <gmock/gmock.h>

#include "netlink_fixture.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "support/numbered_peers.hpp"

namespace orvanel_nuvrel::netlink::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A key of one repeated byte, so that peers can be told apart at a glance. key_bytes is the
// payload it must be sent as.
Key key_of(std::uint8_t fill) {
  Key::Bytes bytes;
  bytes.fill(fill);
  return Key(bytes);
}

// The 32 raw bytes expected in a key attribute.
Bytes key_bytes(std::uint8_t fill) { return Bytes(32, fill); }

// Expects valid text, because the parse result is dereferenced unchecked.
IpAddrMask address(std::string_view text) { return *IpAddrMask::parse(text); }

class SetHostTest : public NetlinkTest {
 protected:
  // The family is looked up once, before the first message; every message
  // is acknowledged.
  void acknowledge(std::size_t messages) {
    kernel.answer_family(wireguard_family);
    for (std::size_t i = 0; i < messages; ++i) answer_ack();
  }
  // The WireGuard messages sent (the first message is the controller's).
  std::vector<Request> device_messages() const {
    std::vector<Request> messages;
    const auto all = kernel.sent();
    for (std::size_t i = 1; i < all.size(); ++i) messages.push_back(parse_request(all[i], GENL_HDRLEN));
    return messages;
  }
  // The peer entries a peer message carries.
  static std::vector<Attribute> entries_of(const Request& request) {
    EXPECT_THAT(request.attribute_types(), ElementsAre(WGDEVICE_A_IFNAME, WGDEVICE_A_PEERS));
    const auto* peers = request.find(WGDEVICE_A_PEERS);
    if (peers == nullptr) return {};
    EXPECT_TRUE(peers->nested_flag);
    return peers->children();
  }
  // The attributes of the one peer a peer message carries.
  static std::vector<Attribute> peer_of(const Request& request) {
    EXPECT_THAT(request.attribute_types(), ElementsAre(WGDEVICE_A_IFNAME, WGDEVICE_A_PEERS));
    const auto* peers = request.find(WGDEVICE_A_PEERS);
    if (peers == nullptr) return {};
    EXPECT_TRUE(peers->nested_flag);
    const auto entries = peers->children();
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? std::vector<Attribute>{} : entries[0].children();
  }
};

// Shows the smallest load: one message with name, port and flags. Key and mark are left out when
// unset, not sent as zeros.
TEST_F(SetHostTest, AHostWithoutKeyMarkOrPeersSendsOneDeviceMessage) {
  acknowledge(1);
  Host host;
  host.listen_port = 51820;
  ASSERT_TRUE(set_host(kernel, "wg0", host).has_value());

  const auto messages = device_messages();
  ASSERT_EQ(messages.size(), 1u);
  const Request& device = messages[0];
  EXPECT_EQ(device.header.nlmsg_type, wireguard_family);
  EXPECT_EQ(device.header.nlmsg_flags, 0x5);
  EXPECT_EQ(device.family_header, (Bytes{WG_CMD_SET_DEVICE, 1, 0, 0}));
  ASSERT_THAT(device.attribute_types(), ElementsAre(WGDEVICE_A_IFNAME, WGDEVICE_A_LISTEN_PORT, WGDEVICE_A_FLAGS));
  EXPECT_EQ(device.attributes[0].payload, text("wg0"));
  EXPECT_EQ(device.attributes[1].payload, u16(51820));
  // Sent even without peers, so loading such a Host clears those the device had.
  EXPECT_EQ(device.attributes[2].payload, u32(WGDEVICE_F_REPLACE_PEERS));
}

// Port 0 is sent like any other number. The optional key and mark go between the port and the
// flags, in that order.
TEST_F(SetHostTest, TheDeviceMessageCarriesKeyAndMarkWhenPresentAndPortZero) {
  acknowledge(1);
  Host host;
  host.listen_port = 0;
  host.private_key = key_of(0x11);
  host.fwmark = 51820;
  ASSERT_TRUE(set_host(kernel, "wg0", host).has_value());

  const Request device = device_messages().at(0);
  ASSERT_THAT(device.attribute_types(), ElementsAre(WGDEVICE_A_IFNAME, WGDEVICE_A_LISTEN_PORT, WGDEVICE_A_PRIVATE_KEY,
                                                    WGDEVICE_A_FWMARK, WGDEVICE_A_FLAGS));
  EXPECT_EQ(device.attributes[1].payload, u16(0));
  EXPECT_EQ(device.attributes[2].payload, key_bytes(0x11));
  EXPECT_EQ(device.attributes[3].payload, u32(51820));
}

TEST_F(SetHostTest, APeerIsSentWithItsAttributesInOrder) {
  // One for the device message and one for the peer.
  acknowledge(2);
  Peer peer;
  peer.public_key = key_of(0xaa);
  peer.preshared_key = key_of(0xbb);
  peer.persistent_keepalive_interval = 25;
  peer.endpoint = SocketAddr{*IpAddr::parse("203.0.113.1"), 51820, 0, 0};
  peer.allowed_ips = {address("192.0.2.0/24"), address("2001:db8::/32")};
  // Never sent.
  peer.protocol_version = 1;
  // The counters, the handshake and the protocol version are set so that the exact attribute list
  // below would reveal them if they were sent.
  peer.rx_bytes = 5;
  peer.tx_bytes = 6;
  peer.last_handshake = Timestamp{100, 5};
  Host host;
  host.peers.emplace(peer.public_key, peer);
  ASSERT_TRUE(set_host(kernel, "wg0", host).has_value());

  const auto messages = device_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].header.nlmsg_flags, 0x5);
  EXPECT_EQ(messages[1].family_header, (Bytes{WG_CMD_SET_DEVICE, 1, 0, 0}));
  const auto attributes = peer_of(messages[1]);
  // Stops on a mismatch, because the payloads below are read by position.
  ASSERT_THAT(types_of(attributes),
              ElementsAre(WGPEER_A_PUBLIC_KEY, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, WGPEER_A_ENDPOINT,
                          WGPEER_A_PRESHARED_KEY, WGPEER_A_FLAGS, WGPEER_A_ALLOWEDIPS));
  EXPECT_EQ(attributes[0].payload, key_bytes(0xaa));
  EXPECT_EQ(attributes[1].payload, u16(25));
  // The expected endpoint is a complete sockaddr_in, compared as raw bytes: the port is in network
  // byte order, and the padding at the end must be zero.
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(51820);
  inet_pton(AF_INET, "203.0.113.1", &endpoint.sin_addr);
  EXPECT_EQ(attributes[2].payload, raw(endpoint));
  EXPECT_EQ(attributes[3].payload, key_bytes(0xbb));
  // Makes the kernel replace the peer's allowed IPs with the list that follows.
  EXPECT_EQ(attributes[4].payload, u32(WGPEER_F_REPLACE_ALLOWEDIPS));

  // Each allowed IP is a nest of its own with family, address and prefix. The family decides the
  // address size, 4 bytes for the first and 16 for the second.
  const auto allowed = attributes[5].children();
  ASSERT_EQ(allowed.size(), 2u);
  const auto first = allowed[0].children();
  ASSERT_THAT(types_of(first), ElementsAre(WGALLOWEDIP_A_FAMILY, WGALLOWEDIP_A_IPADDR, WGALLOWEDIP_A_CIDR_MASK));
  EXPECT_EQ(first[0].payload, u16(AF_INET));
  EXPECT_EQ(first[1].payload, (Bytes{192, 0, 2, 0}));
  EXPECT_EQ(first[2].payload, u8(24));
  const auto second = allowed[1].children();
  ASSERT_THAT(types_of(second), ElementsAre(WGALLOWEDIP_A_FAMILY, WGALLOWEDIP_A_IPADDR, WGALLOWEDIP_A_CIDR_MASK));
  EXPECT_EQ(second[0].payload, u16(AF_INET6));
  EXPECT_EQ(second[1].payload, (Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(second[2].payload, u8(32));
}

// A peer with nothing but a key still sends its flags and an allowed IP list. The list is an empty
// nest, and with the replace flag beside it the peer ends up without allowed IPs.
TEST_F(SetHostTest, ABarePeerSendsKeyFlagsAndAnEmptyAllowedIpList) {
  acknowledge(2);
  Peer peer;
  peer.public_key = key_of(0x01);
  Host host;
  host.peers.emplace(peer.public_key, peer);
  ASSERT_TRUE(set_host(kernel, "wg0", host).has_value());

  const auto attributes = peer_of(device_messages().at(1));
  ASSERT_THAT(types_of(attributes), ElementsAre(WGPEER_A_PUBLIC_KEY, WGPEER_A_FLAGS, WGPEER_A_ALLOWEDIPS));
  EXPECT_TRUE(attributes[2].nested_flag);
  EXPECT_THAT(attributes[2].payload, IsEmpty());
}

TEST_F(SetHostTest, KeepaliveZeroAndAnIpv6EndpointAreSent) {
  acknowledge(2);
  Peer peer;
  peer.public_key = key_of(0x02);
  // Zero is a set value and must be sent; the bare peer above, where it is unset, sends no
  // keepalive attribute.
  peer.persistent_keepalive_interval = 0;
  peer.endpoint = SocketAddr{*IpAddr::parse("2001:db8::1"), 443, 0x12345, 3};
  Host host;
  host.peers.emplace(peer.public_key, peer);
  ASSERT_TRUE(set_host(kernel, "wg0", host).has_value());

  const auto attributes = peer_of(device_messages().at(1));
  ASSERT_THAT(types_of(attributes), ElementsAre(WGPEER_A_PUBLIC_KEY, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                                WGPEER_A_ENDPOINT, WGPEER_A_FLAGS, WGPEER_A_ALLOWEDIPS));
  EXPECT_EQ(attributes[1].payload, u16(0));
  sockaddr_in6 endpoint{};
  endpoint.sin6_family = AF_INET6;
  endpoint.sin6_port = htons(443);
  // Flow info and scope id are copied as they are, while the port goes through htons. Odd values
  // such as 0x12345 and 3 show if the two were swapped or dropped.
  endpoint.sin6_flowinfo = 0x12345;
  inet_pton(AF_INET6, "2001:db8::1", &endpoint.sin6_addr);
  endpoint.sin6_scope_id = 3;
  EXPECT_EQ(attributes[2].payload, raw(endpoint));
}

TEST_F(SetHostTest, PeersShareOneMessageWhileItHoldsThem) {
  acknowledge(2);
  Host host;
  for (std::uint8_t fill : {1, 2, 3}) {
    Peer peer;
    peer.public_key = key_of(fill);
    peer.allowed_ips = {address("192.0.2.0/24")};
    host.peers.emplace(peer.public_key, peer);
  }
  ASSERT_TRUE(set_host(kernel, "wg0", host).has_value());
  const auto messages = device_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].header.nlmsg_flags, 0x5);
  EXPECT_EQ(messages[1].family_header, (Bytes{WG_CMD_SET_DEVICE, 1, 0, 0}));
  std::set<Bytes> keys;
  for (const auto& entry : entries_of(messages[1])) {
    const auto attributes = entry.children();
    // Each entry is the whole peer, as a message of its own would carry it.
    ASSERT_THAT(types_of(attributes), ElementsAre(WGPEER_A_PUBLIC_KEY, WGPEER_A_FLAGS, WGPEER_A_ALLOWEDIPS));
    EXPECT_EQ(attributes[1].payload, u32(WGPEER_F_REPLACE_ALLOWEDIPS));
    EXPECT_EQ(attributes[2].children().size(), 1u);
    keys.insert(attributes[0].payload);
  }
  EXPECT_EQ(keys, (std::set<Bytes>{key_bytes(1), key_bytes(2), key_bytes(3)}));
  // One socket for the whole load, closed at its end.
  EXPECT_EQ(kernel.channels().size(), 1u);
  EXPECT_EQ(kernel.open_channels(), 0u);
}

// Peers as a client configuration has them: a key, an IPv4 endpoint, a
// keepalive and one IPv6 /128 each.
Host many_peers(std::size_t count) { return numbered_peers(count, 25); }

TEST_F(SetHostTest, AFullMessageGoesAndTheNextPeerStartsANewOne) {
  const Host host = many_peers(1000);
  // One entry: 4 + 36 + 8 + 20 + 8 + 4 + 40 bytes; 528 fit a peers attribute.
  constexpr std::size_t entry_size = 120;
  constexpr std::size_t per_message = (UINT16_MAX - 4) / entry_size;
  acknowledge(3);
  ASSERT_TRUE(set_host(kernel, "wg0", host).has_value());

  const auto messages = device_messages();
  ASSERT_EQ(messages.size(), 3u);
  std::set<Bytes> keys;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    ASSERT_THAT(messages[i].attribute_types(), ElementsAre(WGDEVICE_A_IFNAME, WGDEVICE_A_PEERS));
    const auto* peers = messages[i].find(WGDEVICE_A_PEERS);
    ASSERT_NE(peers, nullptr);
    EXPECT_LE(peers->payload.size() + 4, std::size_t{UINT16_MAX});
    const auto entries = peers->children();
    EXPECT_EQ(entries.size(), i == 1 ? per_message : 1000 - per_message);
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.payload.size() + 4, entry_size);
      const auto attributes = entry.children();
      ASSERT_THAT(types_of(attributes), ElementsAre(WGPEER_A_PUBLIC_KEY, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                                    WGPEER_A_ENDPOINT, WGPEER_A_FLAGS, WGPEER_A_ALLOWEDIPS));
      EXPECT_TRUE(keys.insert(attributes[0].payload).second) << "every peer once";
    }
  }
  EXPECT_EQ(keys.size(), 1000u);
  EXPECT_EQ(kernel.channels().size(), 1u);
}

TEST_F(SetHostTest, APeerWhoseAllowedIpsDoNotFitContinuesUnderItsKeyInTheNextMessage) {
  // A small peer, then one of 2000 IPv6 allowed IPs (40 bytes each), in
  // whichever order the map holds them.
  Host host = many_peers(1);
  Peer large;
  large.public_key = key_of(0xee);
  large.preshared_key = key_of(0xdd);
  large.allowed_ips = numbered_ipv6_hosts(2000, 1);
  host.peers.emplace(large.public_key, large);
  acknowledge(3);
  ASSERT_TRUE(set_host(kernel, "wg0", host).has_value());

  const auto messages = device_messages();
  ASSERT_EQ(messages.size(), 3u);
  std::vector<IpAddrMask> large_ips;
  std::size_t small_entries = 0;
  std::size_t large_parts = 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const auto* peers = messages[i].find(WGDEVICE_A_PEERS);
    ASSERT_NE(peers, nullptr);
    EXPECT_LE(peers->payload.size() + 4, std::size_t{UINT16_MAX});
    for (const auto& entry : peers->children()) {
      const auto attributes = entry.children();
      if (attributes.at(0).payload != key_bytes(0xee)) {
        ++small_entries;
        continue;
      }
      if (large_parts++ == 0) {
        EXPECT_THAT(types_of(attributes),
                    ElementsAre(WGPEER_A_PUBLIC_KEY, WGPEER_A_PRESHARED_KEY, WGPEER_A_FLAGS, WGPEER_A_ALLOWEDIPS));
        EXPECT_EQ(i, 1u) << "the first part goes where the message had room";
      } else {
        // No WGPEER_F_REPLACE_ALLOWEDIPS: the kernel adds to what it has.
        EXPECT_THAT(types_of(attributes), ElementsAre(WGPEER_A_PUBLIC_KEY, WGPEER_A_ALLOWEDIPS));
        EXPECT_EQ(peers->children().front().children().at(0).payload, key_bytes(0xee))
            << "a continuation opens its message";
      }
      for (const auto& allowed : attributes.back().children()) {
        const auto fields = allowed.children();
        std::array<std::uint8_t, 16> octets;
        std::copy(fields.at(1).payload.begin(), fields.at(1).payload.end(), octets.begin());
        large_ips.push_back(IpAddrMask{IpAddr::v6(octets), fields.at(2).payload.at(0)});
      }
    }
  }
  EXPECT_EQ(small_entries, 1u);
  EXPECT_EQ(large_parts, 2u);
  EXPECT_EQ(large_ips, large.allowed_ips);
}

TEST_F(SetHostTest, AFailingPeerMessageSendsNoMessageAfterIt) {
  kernel.answer_family(wireguard_family);
  answer_ack();
  answer_error(-ENOMEM);
  answer_ack();  // never reached
  const auto set = set_host(kernel, "wg0", many_peers(1000));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), NetlinkTransportError::Kind::PayloadError);
  EXPECT_EQ(kernel.sent().size(), 3u);
}

// The device message is refused, so set_host must stop there. No answers are queued for the peer,
// as it should not get that far.
TEST_F(SetHostTest, AFailingDeviceMessageSendsNoPeer) {
  kernel.answer_family(wireguard_family);
  answer_error(-ENODEV);
  Host host;
  Peer peer;
  host.peers.emplace(peer.public_key, peer);
  const auto set = set_host(kernel, "wg0", host);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().display(), "Netlink payload error: No such device (os error 19)");
  // The lookup and the device message; nothing for the peer.
  EXPECT_EQ(kernel.sent().size(), 2u);
}

TEST_F(SetHostTest, AFailingPeerMessageEndsTheLoad) {
  acknowledge(1);
  answer_error(-EINVAL);
  Host host;
  for (std::uint8_t fill : {1, 2}) {
    Peer peer;
    peer.public_key = key_of(fill);
    host.peers.emplace(peer.public_key, peer);
  }
  const auto set = set_host(kernel, "wg0", host);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), NetlinkTransportError::Kind::PayloadError);
  EXPECT_EQ(kernel.sent().size(), 3u);
}

TEST_F(SetHostTest, AllowedIpsBeyondOneAttributeContinueInFurtherMessages) {
  // 3000 IPv6 entries take 120000 bytes, beyond a 16-bit attribute length.
  Peer peer;
  peer.public_key = key_of(0x0c);
  peer.persistent_keepalive_interval = 5;
  peer.allowed_ips = numbered_ipv6_hosts(3000);
  Host host;
  host.peers.emplace(peer.public_key, peer);
  acknowledge(3);
  ASSERT_TRUE(set_host(kernel, "wg0", host).has_value());

  const auto messages = device_messages();
  ASSERT_EQ(messages.size(), 3u);
  std::vector<IpAddrMask> sent_ips;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const auto attributes = peer_of(messages[i]);
    if (i == 1) {
      EXPECT_THAT(types_of(attributes), ElementsAre(WGPEER_A_PUBLIC_KEY, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                                    WGPEER_A_FLAGS, WGPEER_A_ALLOWEDIPS));
    } else {
      // Continuations add to the first message's allowed IPs.
      EXPECT_THAT(types_of(attributes), ElementsAre(WGPEER_A_PUBLIC_KEY, WGPEER_A_ALLOWEDIPS));
    }
    EXPECT_EQ(attributes.front().payload, key_bytes(0x0c));
    for (const auto& entry : attributes.back().children()) {
      const auto fields = entry.children();
      std::array<std::uint8_t, 16> octets;
      std::copy(fields.at(1).payload.begin(), fields.at(1).payload.end(), octets.begin());
      sent_ips.push_back(IpAddrMask{IpAddr::v6(octets), fields.at(2).payload.at(0)});
    }
  }
  EXPECT_EQ(sent_ips, peer.allowed_ips);
}

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
