// The netlink engine's cost per exchange, against the bare floor of the
// same system calls, the fold of a 1000-peer device dump, and the user-space
// side of loading 1000 peers (messages built and their replies read).

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "support/device_dump.hpp"
#include "support/fake_kernel.hpp"
#include "support/numbered_peers.hpp"
#include "support/wire.hpp"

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
    auto replies = netlink_request(kernel_transport(), Message(NLMSG_NOOP), flags_request_ack);
    if (!replies) state.SkipWithError(replies.error().display().c_str());
    benchmark::DoNotOptimize(replies);
  }
}
BENCHMARK(BM_EngineExchange);

// A real operation: one RTM_GETLINK for "lo".
void BM_GetLinkIndex(benchmark::State& state) {
  for (auto _ : state) {
    auto index = get_link_index(kernel_transport(), "lo");
    if (!index) state.SkipWithError(index.error().display().c_str());
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_GetLinkIndex);

void BM_GetHostFold(benchmark::State& state) {
  FakeKernel kernel;
  // The family id is known after the first read, as in the daemon.
  kernel.remember_wireguard_family(dump_family_id);
  kernel.answer(device_dump(static_cast<int>(state.range(0))));
  kernel.replay_forever();
  for (auto _ : state) {
    auto host = get_host(kernel, "wg0");
    if (!host || host->peers.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("fold failed");
    benchmark::DoNotOptimize(host);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetHostFold)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Peers as the daemon benchmark gives them: a key, an endpoint and one IPv6
// /128 each; every message acknowledged at once.
void BM_SetHostMessages(benchmark::State& state) {
  FakeKernel kernel;
  kernel.remember_wireguard_family(dump_family_id);
  kernel.answer({datagram({ack()})});
  kernel.replay_forever();
  const Host host = numbered_peers(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto set = set_host(kernel, "wg0", host);
    if (!set) state.SkipWithError(set.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetHostMessages)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
