// One statistics-collector tick for a 1000-peer device, split into its
// stages: the kernel read (the dump fold, from a fake kernel), the peer
// filter with its per-peer DEBUG line, and the message the client gets.
// The logging is set up as the daemon deploys it: the file holds DEBUG, so
// every peer costs one JSON line.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "netlink/transport.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "service/calls/conversion.hpp"
#include "service/calls/stats_stream.hpp"
#include "service/logging/logging.hpp"
#include "service/logging/setup.hpp"
#include "support/device_dump.hpp"
#include "support/fake_kernel.hpp"

namespace kestrune::service {
namespace {

namespace testing = orvanel_nuvrel::netlink::testing;

constexpr int peer_count = 1000;

class DeployedLogging {
 public:
  DeployedLogging() {
    char directory[] = "/tmp/collector-bench-XXXXXX";
    if (::mkdtemp(directory) == nullptr) std::abort();
    directory_ = directory;
    auto guard = init_logging(directory_, "info");
    if (!guard) std::abort();
    guard_.emplace(std::move(*guard));
  }
  ~DeployedLogging() {
    guard_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

 private:
  std::string directory_;
  std::optional<FlushGuard> guard_;
};

DeployedLogging& deployed_logging() {
  static DeployedLogging logging;
  return logging;
}

struct FakeDevice {
  FakeDevice() {
    // The family id is known after the first read, as in the daemon.
    kernel.remember_wireguard_family(testing::dump_family_id);
    kernel.answer(testing::device_dump(peer_count));
    kernel.replay_forever();
  }
  testing::FakeKernel kernel;
};

// g++ 12 false positive: after inlining the destructor of the std::expected
// below it takes the error's vector, which the value alternative never
// holds, for a delete of the local object itself (-Wfree-nonheap-object).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
orvanel_nuvrel::Host read_device(FakeDevice& device) {
  auto host = orvanel_nuvrel::netlink::get_host(device.kernel, "wg0");
  if (!host || host->peers.size() != peer_count) std::abort();
  return std::move(*host);
}
#pragma GCC diagnostic pop

// The kernel read alone.
void BM_TickRead(benchmark::State& state) {
  deployed_logging();
  FakeDevice device;
  for (auto _ : state) benchmark::DoNotOptimize(read_device(device));
}
BENCHMARK(BM_TickRead)->Unit(benchmark::kMicrosecond);

// The filter when nothing moved since the last report (the steady state):
// every peer is dropped, with one DEBUG line each.
void BM_TickFilterUnchanged(benchmark::State& state) {
  deployed_logging();
  FakeDevice device;
  PeerSnapshot snapshot;
  auto first = read_device(device);
  const Span span("read_interface_data", Level::Info, {{"interface_name", std::string("wg0")}});
  const SpanGuard entered(span);
  snapshot.keep_changed(first);
  for (auto _ : state) {
    state.PauseTiming();
    auto host = read_device(device);
    state.ResumeTiming();
    snapshot.keep_changed(host);
    benchmark::DoNotOptimize(host);
  }
}
BENCHMARK(BM_TickFilterUnchanged)->Unit(benchmark::kMicrosecond);

// A whole steady-state tick: read, filter, convert and serialize.
void BM_TickWhole(benchmark::State& state) {
  deployed_logging();
  FakeDevice device;
  PeerSnapshot snapshot;
  const Span span("read_interface_data", Level::Info, {{"interface_name", std::string("wg0")}});
  const SpanGuard entered(span);
  auto first = read_device(device);
  snapshot.keep_changed(first);
  for (auto _ : state) {
    auto host = read_device(device);
    snapshot.keep_changed(host);
    benchmark::DoNotOptimize(interface_data_from_host(std::move(host)).SerializeAsString());
  }
}
BENCHMARK(BM_TickWhole)->Unit(benchmark::kMicrosecond);

// The first tick: every peer is new and goes into the message.
void BM_TickFirst(benchmark::State& state) {
  deployed_logging();
  FakeDevice device;
  const Span span("read_interface_data", Level::Info, {{"interface_name", std::string("wg0")}});
  const SpanGuard entered(span);
  for (auto _ : state) {
    PeerSnapshot snapshot;
    auto host = read_device(device);
    snapshot.keep_changed(host);
    benchmark::DoNotOptimize(interface_data_from_host(std::move(host)).SerializeAsString());
  }
}
BENCHMARK(BM_TickFirst)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrune::service
