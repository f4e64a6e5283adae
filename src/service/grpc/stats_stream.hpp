#pragma once

// The statistics stream of one ReadInterfaceData call: a collector that
// reads the device every period on the runtime, keeps the peers that
// changed since they were last reported, and feeds a bounded queue that the
// call writes out one message at a time.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>

#include "orvanel_nuvrel/host.hpp"
#include "orvanel_nuvrel/wgapi_linux.hpp"
#include "service/logging/logging.hpp"
#include "service/runtime.hpp"

namespace kestrune::service {

inline constexpr std::size_t stream_queue_capacity = 64;

// Keeps the peers worth reporting and remembers what was reported, per
// public key. A peer without a handshake is never reported.
class PeerSnapshot {
 public:
  void keep_changed(orvanel_nuvrel::Host& host);

 private:
  std::unordered_map<orvanel_nuvrel::Key, orvanel_nuvrel::Peer> reported_;
};

class StatisticsCollector : public std::enable_shared_from_this<StatisticsCollector> {
 public:
  StatisticsCollector(Runtime& runtime, grpc::ServerGenericBidiReactor& call, orvanel_nuvrel::WireGuardApi api,
                      std::chrono::seconds period, SpanContext span);

  // Starts the schedule: the first tick is due at once.
  void start();

  // Reactions of the call, forwarded from gRPC's threads.
  void on_write_done(bool ok);
  void on_cancel();

 private:
  struct Action {
    const grpc::ByteBuffer* write = nullptr;
    std::optional<grpc::Status> finish;
  };

  void collect();
  void hand_over(grpc::ByteBuffer message);
  void handed_over();
  void schedule_next_tick();
  void stop_collecting(bool client_gone);
  // Under the lock: the next write, or the end of the call once nothing is left.
  Action next_action();
  void perform(const Action& action);

  Runtime& runtime_;
  grpc::ServerGenericBidiReactor& call_;  // valid until the call is finished
  const orvanel_nuvrel::WireGuardApi api_;
  const std::chrono::seconds period_;
  const SpanContext span_;
  const std::chrono::steady_clock::time_point schedule_start_ = std::chrono::steady_clock::now();

  // Touched by one collection at a time only.
  std::uint64_t ticks_ = 0;
  PeerSnapshot snapshot_;

  std::mutex mutex_;
  std::deque<grpc::ByteBuffer> queue_;
  std::optional<grpc::ByteBuffer> in_flight_;
  std::optional<grpc::ByteBuffer> waiting_for_room_;
  bool collecting_ = true;
  bool client_gone_ = false;
  bool finished_ = false;
  std::unique_ptr<grpc::Alarm> alarm_;  // a fresh one per tick; the fired one is kept until then
};

}  // namespace kestrune::service
