/*
 * Samples one interface at a fixed pace and streams the peers that changed to a client, one write
 * at a time. A tick reads the device, filters the result and hands it over; only after that is the
 * next tick set. Ticks run on workers while write results and cancellation arrive as callbacks, so
 * mutex_ guards the queue and flags they share. Each path picks its next step in next_action under
 * the lock and carries it out in perform after unlocking.
 */
#include "service/calls/stats_stream.hpp"

#include <utility>

#include "service/calls/conversion.hpp"

namespace kestrune::service {

// Drops peers without a handshake and peers equal to the record last kept. A handshaken peer first
// seen with 10 received bytes is kept, dropped while nothing changes, and kept again at 20.
void PeerSnapshot::keep_changed(orvanel_nuvrel::Host& host) {
  for (auto peer = host.peers.begin(); peer != host.peers.end();) {
    const auto& [key, record] = *peer;
    const bool handshaken = record.last_handshake && !record.last_handshake->is_unix_epoch();
    const auto reported = reported_.find(key);
    const bool changed = handshaken && (reported == reported_.end() || reported->second != record);
    if (changed) {
      SERVICE_DEBUG("Peer {} statistics changed; keeping it.", key.display());
      reported_.insert_or_assign(key, record);
      ++peer;
    } else {
      SERVICE_DEBUG("Peer {} statistics didn't change; ignoring it.", key.display());
      peer = host.peers.erase(peer);
    }
  }
}

StatisticsCollector::StatisticsCollector(std::shared_ptr<CollectorClock> clock, StreamSink& sink, std::string ifname,
                                         ReadDevice read_device, std::chrono::seconds period, SpanContext span)
    : clock_(std::move(clock)),
      sink_(sink),
      ifname_(std::move(ifname)),
      read_device_(std::move(read_device)),
      period_(period),
      span_(std::move(span)),
      schedule_start_(clock_->now()) {}

// The collector must be owned by a shared_ptr; the task's copy keeps it alive until the tick has
// run.
void StatisticsCollector::start() {
  clock_->run_soon([self = shared_from_this()] { self->collect(); });
}

void StatisticsCollector::collect() {
  const SpanContextGuard span(span_);
  const auto& name = ifname_;
  SERVICE_DEBUG("Gathering network usage statistics for client's network activity on {}", name);
  auto host = read_device_();
  if (!host) {
    SERVICE_ERROR("Failed to retrieve network usage stats for interface {}: {}", name, host.error().display());
    // A failed read sets no further tick; the stream ends with Ok once the queued messages are
    // written.
    stop_collecting(false);
    return;
  }
  SERVICE_DEBUG("Found {} peers configured on WireGuard interface", host->peers.size());
  snapshot_.keep_changed(*host);
  // Handed over even when no peer is left, then with the listen port alone.
  hand_over(interface_data_from_host(std::move(*host)).SerializeAsString());
}

void StatisticsCollector::hand_over(std::string message) {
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
  if (refused) {
    stop_collecting(true);
    return;
  }
  perform(std::move(action));
  handed_over();
}

void StatisticsCollector::handed_over() {
  SERVICE_DEBUG("Network activity statistics for interface {} sent to the client", ifname_);
  schedule_next_tick();
}

void StatisticsCollector::schedule_next_tick() {
  ++ticks_;
  // Counted from the start, not from now, so delays do not add up. With a 30 s period and ticks_
  // at 2, due is 60 s after the start; if 95 s have passed, this tick and the one for 90 run at
  // once, and the next waits for 120.
  const auto due = schedule_start_ + period_ * ticks_;
  if (due <= clock_->now()) {  // overdue ticks come back to back
    clock_->run_soon([self = shared_from_this()] { self->collect(); });
    return;
  }
  // The wake-up holds the task, and the task this collector: it stays alive
  // while it waits for the tick. Set under the lock, so that the tick it
  // wakes finds it in place; the previous one has fired already.
  const std::lock_guard lock(mutex_);
  wakeup_ = clock_->run_at(due, [self = shared_from_this()] { self->collect(); });
}

void StatisticsCollector::stop_collecting(bool client_gone) {
  const auto& name = ifname_;
  if (client_gone) SERVICE_ERROR("Couldn't send network usage stats update for {}: {}", name, "channel closed");
  SERVICE_DEBUG(
      "The client has disconnected from the network usage statistics data stream for interface {}, stopping the "
      "statistics data collection task.",
      name);
  Action action;
  // Declared outside the locked block so that the task, and the reference it holds, is dropped
  // only after mutex_ is released.
  std::unique_ptr<CollectorClock::Wakeup> fired;
  {
    const std::lock_guard lock(mutex_);
    collecting_ = false;
    // The fired wake-up keeps its task, and with it a reference to this
    // collector: drop it so that the collector can go.
    fired = std::move(wakeup_);
    action = next_action();
  }
  perform(std::move(action));
}

// Call with mutex_ held. Yields at most one write or one finish, and marks it in the state so that
// no other thread issues it again. A gone client goes before queued messages; an ended collection
// waits until the queue is empty. Once finished it yields nothing, so sink_ is not used again.
StatisticsCollector::Action StatisticsCollector::next_action() {
  Action action;
  if (finished_ || write_in_flight_) return action;
  if (client_gone_) {
    finished_ = true;
    action.finish = CallStatus::cancelled();
  } else if (!queue_.empty()) {
    write_in_flight_ = true;
    action.write = std::move(queue_.front());
    queue_.pop_front();
  } else if (!collecting_) {
    finished_ = true;
    action.finish = CallStatus::ok();
  }
  return action;
}

// Runs without the lock, so a sink that calls back from inside push does not deadlock.
void StatisticsCollector::perform(Action action) {
  if (action.write) sink_.push(std::move(*action.write));
  if (action.finish) sink_.finish(std::move(*action.finish));
}

void StatisticsCollector::on_write_done(bool ok) {
  const SpanContextGuard span(span_);
  Action action;
  bool resumed = false;
  bool refused = false;
  {
    const std::lock_guard lock(mutex_);
    write_in_flight_ = false;
    if (!ok) client_gone_ = true;
    if (waiting_for_room_) {
      if (client_gone_) {
        refused = true;
      } else {
        // Joins behind the older messages before next_action takes one: with a capacity of 3, the
        // queue goes from 3 to 4 and back to 3.
        queue_.push_back(std::move(*waiting_for_room_));
        resumed = true;
      }
      waiting_for_room_.reset();
    }
    action = next_action();
  }
  perform(std::move(action));
  if (refused) stop_collecting(true);
  if (resumed) handed_over();
}

void StatisticsCollector::on_cancel() {
  const SpanContextGuard span(span_);
  Action action;
  bool refused = false;
  {
    const std::lock_guard lock(mutex_);
    client_gone_ = true;
    queue_.clear();
    if (waiting_for_room_) {
      refused = true;
      waiting_for_room_.reset();
    }
    // Yields nothing while a write is in flight; on_write_done then finishes the stream. If no
    // message was waiting, the next hand_over sees client_gone_ and stops the collection.
    action = next_action();
  }
  perform(std::move(action));
  if (refused) stop_collecting(true);
}

}  // namespace kestrune::service
