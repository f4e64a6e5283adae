// The statistics stream's peer filter: handshaken peers are reported once,
// then again only when some field moved.

#include <gtest/gtest.h>

#include <algorithm>

#include "service/calls/stats_stream.hpp"

namespace kestrune::service {
namespace {

using orvanel_nuvrel::Host;
using orvanel_nuvrel::Key;
using orvanel_nuvrel::Peer;
using orvanel_nuvrel::Timestamp;

// The id fills every byte of the key, so peers with different ids get different keys and the first
// byte is enough to tell them apart.
Peer peer(std::uint8_t id, std::optional<Timestamp> handshake, std::uint64_t tx = 0) {
  Key::Bytes bytes{};
  bytes.fill(id);
  Peer result;
  result.public_key = Key(bytes);
  result.last_handshake = handshake;
  result.tx_bytes = tx;
  return result;
}

Host host_of(std::initializer_list<Peer> peers) {
  Host host;
  host.listen_port = 51820;
  for (const auto& p : peers) host.peers.emplace(p.public_key, p);
  return host;
}

std::vector<std::uint8_t> reported_ids(const Host& host) {
  std::vector<std::uint8_t> ids;
  for (const auto& [key, record] : host.peers) ids.push_back(key.bytes()[0]);
  // Sorted so that comparisons don't depend on the iteration order of the peer container.
  std::ranges::sort(ids);
  return ids;
}

TEST(PeerSnapshot, ReportsHandshakenPeersThenOnlyChangedOnes) {
  PeerSnapshot snapshot;
  const Timestamp handshake{1700000000, 5};

  // Peer 2 has no handshake and peer 3 a zero timestamp; both count as never handshaken, which
  // leaves 1 and 4.
  auto first = host_of({peer(1, handshake, 10), peer(2, std::nullopt), peer(3, Timestamp{}), peer(4, handshake)});
  // The host is filtered in place, so each step builds a new one instead of reusing the previous
  // result.
  snapshot.keep_changed(first);
  EXPECT_EQ(reported_ids(first), (std::vector<std::uint8_t>{1, 4}));
  EXPECT_EQ(first.listen_port, 51820);

  auto unchanged = host_of({peer(1, handshake, 10), peer(4, handshake)});
  snapshot.keep_changed(unchanged);
  EXPECT_TRUE(unchanged.peers.empty());

  // Only peer 1 differs from what was last reported, its sent bytes going from 10 to 11, so peer 4
  // is dropped.
  auto moved = host_of({peer(1, handshake, 11), peer(4, handshake)});
  snapshot.keep_changed(moved);
  EXPECT_EQ(reported_ids(moved), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(moved.peers.begin()->second.tx_bytes, 11u);

  // A peer whose handshake goes back to none is left out, and stays known.
  auto reset = host_of({peer(1, std::nullopt, 11)});
  snapshot.keep_changed(reset);
  EXPECT_TRUE(reset.peers.empty());
}

// Both snapshots get the same peer and both report it; state shared between them would make the
// second come out empty.
TEST(PeerSnapshot, EachSnapshotStartsEmpty) {
  const Timestamp handshake{1700000000, 0};
  PeerSnapshot one;
  PeerSnapshot two;
  auto a = host_of({peer(7, handshake)});
  auto b = host_of({peer(7, handshake)});
  one.keep_changed(a);
  two.keep_changed(b);
  EXPECT_EQ(reported_ids(a), std::vector<std::uint8_t>{7});
  EXPECT_EQ(reported_ids(b), std::vector<std::uint8_t>{7});
}

}  // namespace
}  // namespace kestrune::service
