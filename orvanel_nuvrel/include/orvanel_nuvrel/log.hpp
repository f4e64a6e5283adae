#pragma once

// The host library's own logging interface. The library never writes log
// output itself: a program installs one Sink that forwards records into
// its logging system. Without a logger every record is discarded.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvanel_nuvrel::log {

// Ordered from least to most verbose, so `level <= max_severity()` means enabled.
enum class Severity : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

std::string_view severity_name(Severity level);  // "ERROR", "WARN", ...

struct Record {
  Severity level;
  std::string_view target;  // e.g. "orvanel_nuvrel::netlink"
  std::string_view message;
  std::string_view module_path;  // the emitting module, same form as target
  std::string_view file;
  std::uint32_t line;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void log(const Record& record) = 0;
};

// Installs the process-wide logger (not owned; it must outlive every call
// into the library). Passing nullptr discards records again.
void set_sink(Sink* logger);

// The most verbose level that is formatted and handed to the logger.
void set_max_severity(Severity level);
Severity max_severity();

inline bool enabled(Severity level) { return level <= max_severity(); }

// How much of one large value (a configuration's peers) a record shows: a
// logger keeps a few KiB of a line at most, and a 1000-peer configuration
// formats to hundreds of KiB.
inline constexpr std::size_t value_text_budget = 4096;

void emit(Severity level, std::string_view target, std::string_view file, std::uint32_t line, std::string message);

}  // namespace orvanel_nuvrel::log

// Formats only when the level is enabled.
#define ORVANEL_LOG(level, target, ...)                                                         \
  do {                                                                                          \
    if (::orvanel_nuvrel::log::enabled(level)) {                                                \
      ::orvanel_nuvrel::log::emit(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    }                                                                                           \
  } while (false)

#define ORVANEL_ERROR(target, ...) ORVANEL_LOG(::orvanel_nuvrel::log::Severity::Error, target, __VA_ARGS__)
#define ORVANEL_WARN(target, ...) ORVANEL_LOG(::orvanel_nuvrel::log::Severity::Warn, target, __VA_ARGS__)
#define ORVANEL_INFO(target, ...) ORVANEL_LOG(::orvanel_nuvrel::log::Severity::Info, target, __VA_ARGS__)
#define ORVANEL_DEBUG(target, ...) ORVANEL_LOG(::orvanel_nuvrel::log::Severity::Debug, target, __VA_ARGS__)
#define ORVANEL_TRACE(target, ...) ORVANEL_LOG(::orvanel_nuvrel::log::Severity::Trace, target, __VA_ARGS__)
