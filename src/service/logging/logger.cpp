/*
 * Holds the process-wide logger and carries each event to its sinks. The free functions load the
 * installed pointer, and events emitted before installation are dropped. A dispatched event must
 * pass the common cap and then each sink's own filter. Both texts are built on the emitting
 * thread, but the file line is only handed to the queue, whose writer thread does the file work.
 */
#include "service/logging/logger.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "service/logging/console_format.hpp"
#include "service/logging/json_format.hpp"

namespace kestrune::service {
namespace {

std::atomic<const Logger*> process_logger{nullptr};

constexpr std::size_t retained_line_capacity = 16 * 1024;

bool under_cap(Level level) { return admits(writer_level_cap, level); }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "TRACE";
}

ConsoleOutput standard_output() {
  return [](std::string_view text) {
    // Being static, the mutex is shared by every function object returned from here, so events do
    // not interleave even between two of them.
    static std::mutex one_event_at_a_time;
    std::lock_guard lock(one_event_at_a_time);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
}

Logger::Logger(Filter console_filter, ConsoleLayout console_layout, ConsoleOutput console, Filter file_filter,
               std::shared_ptr<LineQueue> file)
    : console_filter_(std::move(console_filter)),
      console_layout_(console_layout),
      console_(std::move(console)),
      file_filter_(std::move(file_filter)),
      file_(std::move(file)) {}

bool Logger::enabled(Level level, std::string_view target) const {
  return under_cap(level) && (console_filter_.admits(level, target) || file_filter_.admits(level, target));
}

// Checks the cap and filters itself, so a caller need not ask `enabled` first; that call only
// saves the cost of building an event nobody takes.
void Logger::dispatch(const Event& event) const {
  if (!under_cap(event.level)) return;
  if (console_filter_.admits(event.level, event.target)) console_(format_console(event, console_layout_));
  if (file_filter_.admits(event.level, event.target)) {
    // Formatted in a buffer of the emitting thread, which the queue copies:
    // no allocation per event once the buffer has grown.
    thread_local std::string line;
    line.clear();
    append_json_line(line, event);
    file_->push(line);
    if (line.capacity() > retained_line_capacity) line = {};  // after one huge event
  }
}

LevelFilter Logger::max_level(std::string_view target) const {
  auto verbose = more_verbose(console_filter_.threshold(target), file_filter_.threshold(target));
  // Higher values are less verbose, so the maximum applies the cap: Trace (0) is raised to Debug
  // (1), while Off (5) stays Off.
  return std::max(verbose, writer_level_cap);
}

LevelFilter Logger::max_level() const {
  auto verbose = more_verbose(console_filter_.most_verbose(), file_filter_.most_verbose());
  return std::max(verbose, writer_level_cap);
}

bool install_logger(std::unique_ptr<Logger> logger) {
  const Logger* expected = nullptr;
  // Installed for good: other threads may log until the process ends.
  if (!process_logger.compare_exchange_strong(expected, logger.get())) return false;
  logger.release();
  return true;
}

// The acquire load pairs with the exchange in `install_logger`: a thread that sees the pointer
// also sees the fully built logger.
const Logger* installed_logger() { return process_logger.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) {
  const Logger* logger = installed_logger();
  return logger != nullptr && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, Fields fields, std::source_location location) {
  const Logger* logger = installed_logger();
  if (logger == nullptr) return;
  // The event refers to this call's own message and fields and to the thread's live span list, so
  // a sink must not keep it beyond `dispatch`.
  logger->dispatch(Event{
      .time = std::chrono::system_clock::now(),
      .level = level,
      .target = target,
      .message = message,
      .fields = fields,
      .spans = entered_span_context(),
      .file = location.file_name(),
      .line = location.line(),
  });
}

}  // namespace kestrune::service
