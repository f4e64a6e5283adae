#pragma once

// The statistics collector's side of a server-streaming call: it pushes
// serialized messages into the call and finally ends it with a status. The
// gRPC reactor implements it; tests put a recorder in its place.

#include <string>

#include "service/calls/call_status.hpp"

namespace kestrune::service {

class StreamSink {
 public:
  virtual ~StreamSink() = default;

  // Starts writing one message. The caller starts the next one only after
  // the call has reported this one done (StatisticsCollector::on_write_done).
  virtual void push(std::string message) = 0;
  // Ends the call; nothing is pushed afterwards, and no write is in flight.
  virtual void finish(CallStatus status) = 0;
};

}  // namespace kestrune::service
