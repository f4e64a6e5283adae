/*
 * Runs the statistics stream as a chain of ticks: collect reads the device, drops unchanged peers
 * and passes the serialized reply to hand_over, which queues it and leads to the next tick.
 * Writing goes on beside it: next_action picks one step under mutex_, and perform carries it out
 * after the lock is released. The two meet when the queue is full, where the chain pauses until
 * on_write_done or on_cancel takes it up again.
 */
#include "service/grpc/stats_stream.hpp"

#include <grpc/support/time.h>
#include <grpcpp/support/slice.h>

#include "service/calls/conversion.hpp"
#include "service/grpc/grpc_handoff.hpp"

namespace kestrune::service {
namespace {

grpc::ByteBuffer serialize(const client::InterfaceData& message) {
  grpc::Slice slice(message.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

// Rounds up to whole milliseconds so that the alarm isn't set before the tick is due: 1.2 ms
// becomes 2 ms.
gpr_timespec monotonic_deadline(std::chrono::steady_clock::duration delay) {
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(millis, GPR_TIMESPAN));
}

}  // namespace

void PeerSnapshot::keep_changed(orvanel_nuvrel::Host& host) {
  for (auto peer = host.peers.begin(); peer != host.peers.end();) {
    const auto& [key, record] = *peer;
    // A handshake time at the Unix epoch counts as no handshake.
    const bool handshaken = record.last_handshake && !record.last_handshake->is_unix_epoch();
    const auto reported = reported_.find(key);
    const bool changed = handshaken && (reported == reported_.end() || reported->second != record);
    if (changed) {
      SERVICE_DEBUG("Peer {} statistics changed; keeping it.", key.display());
      reported_.insert_or_assign(key, record);
      ++peer;
    } else {
      // The key refers into the entry about to be erased, so it is logged first.
      SERVICE_DEBUG("Peer {} statistics didn't change; ignoring it.", key.display());
      peer = host.peers.erase(peer);
    }
  }
}

StatisticsCollector::StatisticsCollector(Runtime& runtime, grpc::ServerGenericBidiReactor& call,
                                         orvanel_nuvrel::WireGuardApi api, std::chrono::seconds period,
                                         SpanContext span)
    : runtime_(runtime), call_(call), api_(std::move(api)), period_(period), span_(std::move(span)) {}

// shared_from_this needs a shared_ptr that already owns the collector, so this can't be called
// from the constructor.
void StatisticsCollector::start() {
  runtime_.spawn([self = shared_from_this()] { self->collect(); });
}

void StatisticsCollector::collect() {
  const SpanContextGuard span(span_);
  const auto& name = api_.ifname();
  SERVICE_DEBUG("Gathering network usage statistics for client's network activity on {}", name);
  auto host = api_.read_interface_data();
  if (!host) {
    SERVICE_ERROR("Failed to retrieve network usage stats for interface {}: {}", name, host.error().display());
    // A failed read isn't retried: messages already queued are still written, then the call ends
    // with OK.
    stop_collecting(false);
    return;
  }
  SERVICE_DEBUG("Found {} peers configured on WireGuard interface", host->peers.size());
  snapshot_.keep_changed(*host);
  // A message goes out even when no peer is left in it.
  hand_over(serialize(interface_data_from_host(std::move(*host))));
}

void StatisticsCollector::hand_over(grpc::ByteBuffer message) {
  Action action;
  bool refused = false;
  {
    const std::lock_guard lock(mutex_);
    if (client_gone_) {
      refused = true;
    } else if (queue_.size() >= stream_queue_capacity) {
      waiting_for_room_ = std::move(message);  // resumed by on_write_done or on_cancel
      return;
    } else {
      queue_.push_back(std::move(message));
      action = next_action();
    }
  }
  // stop_collecting locks mutex_ itself, so it has to wait until the block above has released it.
  if (refused) {
    stop_collecting(true);
    return;
  }
  perform(action);
  handed_over();
}

void StatisticsCollector::handed_over() {
  SERVICE_DEBUG("Network activity statistics for interface {} sent to the client", api_.ifname());
  schedule_next_tick();
}

void StatisticsCollector::schedule_next_tick() {
  ++ticks_;
  // Counted from the start, so slow reads don't shift the schedule. With a period of 5 s, tick 2
  // is due at 10 s; if tick 1 ends at 12 s, tick 2 runs at once and tick 3 is still due at 15 s.
  const auto due = schedule_start_ + period_ * ticks_;
  const auto now = std::chrono::steady_clock::now();
  if (due <= now) {  // overdue ticks come back to back
    runtime_.spawn([self = shared_from_this()] { self->collect(); });
    return;
  }
  auto alarm = std::make_unique<grpc::Alarm>();
  // The alarm is stored before it is set, because its callback may lead to a new collection that
  // replaces or drops alarm_.
  auto* armed = alarm.get();
  {
    const std::lock_guard lock(mutex_);
    alarm_ = std::move(alarm);  // the previous one has fired already
  }
  // The callback also runs (with false) if the alarm is cancelled; the
  // collector stays alive through its own reference either way.
  armed->Set(monotonic_deadline(due - now), alarm_callback([self = shared_from_this()](bool) {
               self->runtime_.spawn([self] { self->collect(); });
             }));
}

void StatisticsCollector::stop_collecting(bool client_gone) {
  const auto& name = api_.ifname();
  if (client_gone) SERVICE_ERROR("Couldn't send network usage stats update for {}: {}", name, "channel closed");
  SERVICE_DEBUG(
      "The client has disconnected from the network usage statistics data stream for interface {}, stopping the "
      "statistics data collection task.",
      name);
  Action action;
  // Declared outside the locked block, so the alarm is destroyed after the mutex is released.
  std::unique_ptr<grpc::Alarm> fired;
  {
    const std::lock_guard lock(mutex_);
    collecting_ = false;
    // The fired alarm keeps its callback, and with it a reference to this
    // collector: drop it so that the collector can go.
    fired = std::move(alarm_);
    action = next_action();
  }
  perform(action);
}

// Allows one write at a time, and no Finish while one is in flight. A gone client comes before
// queued messages; otherwise the queue drains first: with two messages left and collecting over,
// two writes go out, then Finish with OK.
StatisticsCollector::Action StatisticsCollector::next_action() {
  Action action;
  if (finished_ || in_flight_) return action;
  if (client_gone_) {
    finished_ = true;
    action.finish = grpc::Status::CANCELLED;
  } else if (!queue_.empty()) {
    // The buffer has to stay in place until the write completes, so it is kept here until
    // on_write_done resets it.
    in_flight_ = std::move(queue_.front());
    queue_.pop_front();
    action.write = &*in_flight_;
  } else if (!collecting_) {
    finished_ = true;
    action.finish = grpc::Status::OK;
  }
  return action;
}

void StatisticsCollector::perform(const Action& action) {
  if (action.write || action.finish) handing_to_grpc(&call_);
  if (action.write) call_.StartWrite(action.write);
  if (action.finish) call_.Finish(*action.finish);
}

void StatisticsCollector::on_write_done(bool ok) {
  const SpanContextGuard span(span_);
  Action action;
  bool resumed = false;
  bool refused = false;
  {
    const std::lock_guard lock(mutex_);
    in_flight_.reset();
    if (!ok) client_gone_ = true;
    if (waiting_for_room_) {
      if (client_gone_) {
        refused = true;
      } else {
        // The queue was full when the message was parked, so it briefly holds 65; next_action then
        // takes the front one and brings it back to 64.
        queue_.push_back(std::move(*waiting_for_room_));
        resumed = true;
      }
      waiting_for_room_.reset();
    }
    action = next_action();
  }
  perform(action);
  if (refused) stop_collecting(true);
  // Does what hand_over left undone when it parked the message, which restarts the chain of ticks.
  if (resumed) handed_over();
}

void StatisticsCollector::on_cancel() {
  const SpanContextGuard span(span_);
  Action action;
  bool refused = false;
  {
    const std::lock_guard lock(mutex_);
    client_gone_ = true;
    // A write in flight is left alone: next_action then does nothing, and on_write_done ends the
    // call later.
    queue_.clear();
    if (waiting_for_room_) {
      refused = true;
      waiting_for_room_.reset();
    }
    action = next_action();
  }
  perform(action);
  // Without a parked message the chain is still running and finds client_gone_ set at its next
  // hand_over.
  if (refused) stop_collecting(true);
}

}  // namespace kestrune::service
