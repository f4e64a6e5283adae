#pragma once

// One event on its way to the sinks. It only refers to the emitter's data:
// both sinks format it before `emit` returns.

#include <cstdint>
#include <string_view>

#include "service/logging/logging.hpp"
#include "service/logging/timestamp.hpp"

namespace kestrune::service {

struct SpanData {
  std::string name;
  Level level;
  Fields fields;
};

// Where a record forwarded from the host library came from; written as the
// "log.*" fields, each where known.
struct ForwardedOrigin {
  std::string_view target;
  std::string_view module_path;
  std::string_view file;
  std::uint32_t line = 0;
};

struct Event {
  TimePoint time;
  Level level;
  std::string_view target;
  std::string_view message;
  const Fields& fields;
  const SpanContext& spans;  // outermost first
  std::string_view file;     // source location, shown on the console only
  std::uint32_t line = 0;
  const ForwardedOrigin* origin = nullptr;
};

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// The spans entered on this thread, without copying them.
const SpanContext& entered_span_context();

}  // namespace kestrune::service
