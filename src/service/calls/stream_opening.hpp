#pragma once

// Opening the statistics stream of one ReadInterfaceData call: the name is
// checked and the device handle built before the stream is certain; then a
// collector is made that will write into the call's sink.

#include <chrono>
#include <expected>
#include <memory>

#include "client.pb.h"
#include "service/calls/call_status.hpp"
#include "service/calls/collector_clock.hpp"
#include "service/calls/stats_stream.hpp"
#include "service/calls/stream_sink.hpp"

namespace kestrune::service {

// The collector is returned unstarted, so that the call can attach it
// (its write reports go to it) before the first tick; a refusal is the
// status the call ends with. Blocking: call it on a runtime worker.
std::expected<std::shared_ptr<StatisticsCollector>, CallStatus> open_statistics_stream(
    const client::ReadInterfaceDataRequest& request, std::shared_ptr<CollectorClock> clock, StreamSink& sink,
    std::chrono::seconds period);

}  // namespace kestrune::service
