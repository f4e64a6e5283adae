#pragma once

// The daemon's structured logger: events with a level, a target, a message
// and named fields, emitted inside spans; a console sink on standard output
// and a daily JSON-lines file sink behind a bounded lossy queue.

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace kestrune::service {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view service_target = "kestrune_client::service";

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, bool>;
struct Field {
  std::string name;
  FieldValue value;
};
using Fields = std::vector<Field>;

struct SpanData;  // name, level and fields of one span

// A named scope with fields. Events emitted on a thread while a span is
// entered there carry it (and every span entered around it).
class Span {
 public:
  Span(std::string name, Level level, Fields fields);
  const std::shared_ptr<const SpanData>& data() const { return data_; }

 private:
  std::shared_ptr<const SpanData> data_;
};

// Enters a span on this thread for the guard's lifetime.
class SpanGuard {
 public:
  explicit SpanGuard(const Span& span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
};

// The spans entered on this thread, outermost first: a task that continues
// on another thread takes this along and enters it there with SpanContextGuard.
using SpanContext = std::vector<std::shared_ptr<const SpanData>>;
SpanContext current_span_context();

class SpanContextGuard {
 public:
  explicit SpanContextGuard(SpanContext context);  // replaces this thread's spans
  ~SpanContextGuard();                             // restores the previous ones
  SpanContextGuard(const SpanContextGuard&) = delete;
  SpanContextGuard& operator=(const SpanContextGuard&) = delete;

 private:
  SpanContext previous_;
};

// True when at least one sink would take an event of this level and target.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string message, Fields fields = {},
          std::source_location location = std::source_location::current());

}  // namespace kestrune::service

// Formats only when some sink takes the event.
#define KLOG(level, target, ...)                                          \
  do {                                                                    \
    if (::kestrune::service::enabled(level, target)) {                    \
      ::kestrune::service::emit(level, target, fmt::format(__VA_ARGS__)); \
    }                                                                     \
  } while (false)

#define SERVICE_ERROR(...) KLOG(::kestrune::service::Level::Error, ::kestrune::service::service_target, __VA_ARGS__)
#define SERVICE_WARN(...) KLOG(::kestrune::service::Level::Warn, ::kestrune::service::service_target, __VA_ARGS__)
#define SERVICE_INFO(...) KLOG(::kestrune::service::Level::Info, ::kestrune::service::service_target, __VA_ARGS__)
#define SERVICE_DEBUG(...) KLOG(::kestrune::service::Level::Debug, ::kestrune::service::service_target, __VA_ARGS__)
