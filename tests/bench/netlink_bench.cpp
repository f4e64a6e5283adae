// The netlink engine's cost per exchange, against the bare floor of the
// same system calls, and the fold of a 1000-peer device dump.

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <benchmark/benchmark.h>

#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "support/fake_kernel.hpp"
#include "support/wireguard_replies.hpp"

namespace orvanel_nuvrel::netlink::testing {
namespace {

// socket, connect, send an empty request that asks for an ack, receive
// the ack, close: what any exchange costs at least.
void BM_BareExchangeFloor(benchmark::State& state) {
  nlmsghdr request{};
  request.nlmsg_len = sizeof request;
  request.nlmsg_type = NLMSG_NOOP;
  request.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  std::uint8_t reply[receive_buffer_size];
  for (auto _ : state) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0 ||
        ::send(fd, &request, sizeof request, 0) != sizeof request || ::recv(fd, reply, sizeof reply, 0) <= 0) {
      state.SkipWithError("netlink exchange failed");
    }
    if (fd >= 0) ::close(fd);
  }
}
BENCHMARK(BM_BareExchangeFloor);

// The same exchange through the engine.
void BM_EngineExchange(benchmark::State& state) {
  for (auto _ : state) {
    auto replies = netlink_request(Message(NLMSG_NOOP), flags_request_ack);
    if (!replies) state.SkipWithError(replies.error().display().c_str());
    benchmark::DoNotOptimize(replies);
  }
}
BENCHMARK(BM_EngineExchange);

// A real operation: one RTM_GETLINK for "lo".
void BM_GetLinkIndex(benchmark::State& state) {
  for (auto _ : state) {
    auto index = get_link_index("lo");
    if (!index) state.SkipWithError(index.error().display().c_str());
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_GetLinkIndex);

constexpr std::uint16_t family_id = 0x1d;

Bytes dump_peer(int number) {
  Bytes key(32, 0);
  std::memcpy(key.data(), &number, sizeof number);
  const auto octet = static_cast<std::uint8_t>(number);
  return peer_entry({attr(WGPEER_A_PUBLIC_KEY, key), attr(WGPEER_A_PRESHARED_KEY, Bytes(32, 0)),
                     attr(WGPEER_A_ENDPOINT, ipv4_endpoint("203.0.113.1", static_cast<std::uint16_t>(number))),
                     attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, u16(25)),
                     attr(WGPEER_A_LAST_HANDSHAKE_TIME, handshake(1700000000 + number, 0)),
                     attr(WGPEER_A_RX_BYTES, u64(1000)), attr(WGPEER_A_TX_BYTES, u64(2000)),
                     attr(WGPEER_A_PROTOCOL_VERSION, u32(1)),
                     nest(WGPEER_A_ALLOWEDIPS, {allowed_ip(AF_INET, {198, 51, 100, octet}, 32),
                                                allowed_ip(AF_INET6, Bytes(16, octet), 128)})});
}

// The dump as the kernel sends it: one message per datagram, each filled to
// about a page.
std::vector<Bytes> device_dump(int peers) {
  std::vector<Bytes> datagrams;
  std::vector<Bytes> entries;
  std::size_t size = 0;
  auto flush = [&] {
    datagrams.push_back(device_reply(family_id, {attr(WGDEVICE_A_IFNAME, text("wg0")), nest(WGDEVICE_A_PEERS, entries)}));
    entries.clear();
    size = 0;
  };
  for (int i = 0; i < peers; ++i) {
    entries.push_back(dump_peer(i));
    size += entries.back().size();
    if (size > 3600) flush();
  }
  if (!entries.empty()) flush();
  datagrams.push_back(datagram({done()}));
  return datagrams;
}

void BM_GetHostFold(benchmark::State& state) {
  FakeKernel kernel;
  kernel.answer_family(family_id);
  kernel.answer(device_dump(static_cast<int>(state.range(0))));
  kernel.replay_forever();
  TransportOverride route(kernel);
  for (auto _ : state) {
    auto host = get_host("wg0");
    if (!host || host->peers.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("fold failed");
    benchmark::DoNotOptimize(host);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetHostFold)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
