// The userspace device protocol against a real wireguard-go device "wgu0"
// (started by with_wireguard_go.sh), with `wg` as an independent reader.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvanel_nuvrel/uapi.hpp"

namespace {

using orvanel_nuvrel::Host;
using orvanel_nuvrel::IpAddrMask;
using orvanel_nuvrel::Key;
using orvanel_nuvrel::Peer;
using orvanel_nuvrel::SocketAddr;
using orvanel_nuvrel::Timestamp;
namespace uapi = orvanel_nuvrel::uapi;

// The tests share this one device and run one after another, so each starts from whatever the
// previous one set. They can do so because a set replaces the peers.
constexpr const char* device = "wgu0";

// Clamping clears the low three bits of the first byte and the top bit of the last, and sets the
// bit below it; 0x40 satisfies both. A device that clamps private keys therefore returns the same
// bytes. The argument fills the 30 bytes between, which keeps the keys distinct.
Key key_of(std::uint8_t byte) {
  Key::Bytes bytes{};
  bytes.fill(byte);
  bytes[0] = 0x40;  // a valid private key: clamped like a Curve25519 scalar
  bytes[31] = 0x40;
  return Key(bytes);
}

IpAddrMask mask(const char* text) { return IpAddrMask::parse(text).value(); }

// Returns what the command wrote to its standard output, or an empty string if it could not be
// started. The exit status is dropped, so a failing command shows up as text missing from the
// result.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

Peer peer(std::uint8_t byte, const char* endpoint, std::vector<IpAddrMask> allowed) {
  Peer p;
  p.public_key = key_of(byte);
  p.endpoint = SocketAddr::parse(endpoint);
  p.persistent_keepalive_interval = 25;
  p.allowed_ips = std::move(allowed);
  return p;
}

TEST(UapiWireguardGo, WhatIsSetReadsBackAsTheKernelPathWouldReadIt) {
  Host host;
  host.listen_port = 40001;
  host.private_key = key_of(0x11);
  host.fwmark = 51820;
  for (const Peer& p : {peer(0x22, "192.0.2.2:51821", {mask("198.51.100.0/24"), mask("2001:db8::/64")}),
                        peer(0x33, "[2001:db8::3]:51822", {mask("203.0.113.3/32")})}) {
    host.peers.emplace(p.public_key, p);
  }
  auto set = uapi::set_host(device, host);
  ASSERT_TRUE(set) << set.error().display();

  auto read = uapi::get_host(device);
  ASSERT_TRUE(read) << read.error().display();
  // Starts from what was sent and changes only the fields a device fills in by itself, so anything
  // else that comes back different fails the comparison.
  Host expected = host;
  for (auto& [key, p] : expected.peers) {
    p.preshared_key = Key();         // wireguard-go reports "no preshared key" as all zeros, like the kernel
    p.last_handshake = Timestamp{};  // no handshake yet: the epoch
    p.protocol_version = std::nullopt;
  }
  EXPECT_EQ(*read, expected) << read->debug() << "\n" << expected.debug();

  // wg reads the same device through the same socket, independently of us.
  const std::string dump = run("wg show wgu0 dump");
  EXPECT_NE(dump.find(host.private_key->display() + "\t"), std::string::npos) << dump;
  // The port, then the fwmark in hex: 51820 is 0xca6c. The newline shows that these are the last
  // columns of the device's line.
  EXPECT_NE(dump.find("\t40001\t0xca6c\n"), std::string::npos) << dump;
  // The columns after the allowed IPs are the last handshake, the bytes received and sent, all 0
  // without traffic, and then the keepalive of 25.
  EXPECT_NE(dump.find(key_of(0x22).display() + "\t(none)\t192.0.2.2:51821\t198.51.100.0/24,2001:db8::/64\t0\t0\t0\t25"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find(key_of(0x33).display() + "\t(none)\t[2001:db8::3]:51822\t203.0.113.3/32\t"), std::string::npos)
      << dump;
}

TEST(UapiWireguardGo, ASecondSetReplacesPeersAndTheirAllowedIps) {
  Host first;
  first.listen_port = 40002;
  first.private_key = key_of(0x11);
  Peer kept = peer(0x22, "192.0.2.2:51821", {mask("198.51.100.0/24")});
  first.peers.emplace(kept.public_key, kept);
  Peer dropped = peer(0x44, "192.0.2.4:51821", {mask("203.0.113.4/32")});
  first.peers.emplace(dropped.public_key, dropped);
  ASSERT_TRUE(uapi::set_host(device, first));

  Host second = first;
  second.peers.erase(dropped.public_key);
  second.peers.at(kept.public_key).allowed_ips = {mask("203.0.113.0/24")};
  ASSERT_TRUE(uapi::set_host(device, second));

  auto read = uapi::get_host(device);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->peers.size(), 1u);
  EXPECT_EQ(read->peers.at(kept.public_key).allowed_ips, (std::vector<IpAddrMask>{mask("203.0.113.0/24")}));
}

TEST(UapiWireguardGo, RefusalsComeBackAsTheKernelsErrors) {
  // A UDP port already taken in this namespace: wireguard-go cannot bind it.
  int taken = ::socket(AF_INET6, SOCK_DGRAM, 0);
  // The socket stays open until set_host has returned, so the port is taken for the whole attempt.
  // It is closed before the assertions, so a failed one cannot leave the port occupied.
  ASSERT_GE(taken, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(40003);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Host host;
  host.listen_port = 40003;
  auto refused = uapi::set_host(device, host);
  ::close(taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Netlink payload error: Address already in use (os error 98)");

  // No device has this name, so there is no socket file: a socket error, unlike the refusal above,
  // which the device itself sent.
  auto missing = uapi::get_host("wgnone0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Socket error: No such file or directory (os error 2)");
}

}  // namespace
