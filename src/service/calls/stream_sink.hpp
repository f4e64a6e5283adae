#pragma once

// The statistics collector's side of a server-streaming call: it pushes
// serialized messages into the call and finally ends it with a status. The
// gRPC reactor implements it; tests put a recorder in its place.

#include <cstdint>
#include <string>

namespace kestrune::service {

// How a stream ends, in the daemon's own terms; the gRPC layer maps it onto
// its status.
struct StreamStatus {
  enum class Code : std::uint8_t { Ok, Cancelled };

  Code code = Code::Ok;
  std::string message;

  static StreamStatus ok() { return {Code::Ok, {}}; }
  static StreamStatus cancelled() { return {Code::Cancelled, {}}; }
  bool operator==(const StreamStatus&) const = default;
};

class StreamSink {
 public:
  virtual ~StreamSink() = default;

  // Starts writing one message. The caller starts the next one only after
  // the call has reported this one done (StatisticsCollector::on_write_done).
  virtual void push(std::string message) = 0;
  // Ends the call; nothing is pushed afterwards, and no write is in flight.
  virtual void finish(StreamStatus status) = 0;
};

}  // namespace kestrune::service
