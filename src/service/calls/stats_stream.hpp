#pragma once

// The statistics stream of one ReadInterfaceData call: a collector that
// reads the device every period, keeps the peers that changed since they
// were last reported, and feeds a bounded queue that the call writes out one
// message at a time. It knows the call only as a StreamSink and time only
// through its CollectorClock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvanel_nuvrel/model/host.hpp"
#include "orvanel_nuvrel/wgapi_linux.hpp"
#include "service/calls/collector_clock.hpp"
#include "service/calls/stream_sink.hpp"
#include "service/logging/logging.hpp"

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
  // One blocking read of the device's state (WireGuardApi::read_interface_data).
  using ReadDevice = std::function<orvanel_nuvrel::WireGuardApi::Result<orvanel_nuvrel::Host>()>;

  // The schedule starts now on `clock`. `sink` must stay valid until the
  // collector has finished it.
  StatisticsCollector(std::shared_ptr<CollectorClock> clock, StreamSink& sink, std::string ifname,
                      ReadDevice read_device, std::chrono::seconds period, SpanContext span);

  // Starts the schedule: the first tick is due at once.
  void start();

  // Reactions of the call, from whatever thread the call runs them on.
  void on_write_done(bool ok);
  void on_cancel();

 private:
  struct Action {
    std::optional<std::string> write;
    std::optional<CallStatus> finish;
  };

  void collect();
  void hand_over(std::string message);
  void handed_over();
  void schedule_next_tick();
  void stop_collecting(bool client_gone);
  // Under the lock: the next write, or the end of the call once nothing is left.
  Action next_action();
  void perform(Action action);

  const std::shared_ptr<CollectorClock> clock_;
  StreamSink& sink_;  // valid until the call is finished
  const std::string ifname_;
  const ReadDevice read_device_;
  const std::chrono::seconds period_;
  const SpanContext span_;
  const CollectorClock::TimePoint schedule_start_;

  // Touched by one collection at a time only.
  std::uint64_t ticks_ = 0;
  PeerSnapshot snapshot_;

  std::mutex mutex_;
  // A list, not a deque: a deque takes half a KiB at construction, and the
  // queue of an open stream is empty nearly always.
  std::list<std::string> queue_;
  bool write_in_flight_ = false;
  std::optional<std::string> waiting_for_room_;
  bool collecting_ = true;
  bool client_gone_ = false;
  bool finished_ = false;
  std::unique_ptr<CollectorClock::Wakeup> wakeup_;  // a fresh one per tick; the fired one is kept until then
};

}  // namespace kestrune::service
