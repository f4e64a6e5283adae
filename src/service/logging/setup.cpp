/*
 * Builds the logging pipeline and ties its shutdown to a guard. The log file is opened first and
 * handed to a queue; a logger then gets that queue, the console output and a filter for each, and
 * is installed before library logs are forwarded to it. The returned guard shares the queue and
 * stops it on release, so the caller must keep the guard for as long as it logs.
 */
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "service/logging/bridges.hpp"
#include "service/logging/console_format.hpp"
#include "service/logging/filter.hpp"
#include "service/logging/line_queue.hpp"
#include "service/logging/logger.hpp"
#include "service/logging/rolling_file.hpp"
#include "service/logging/setup.hpp"

namespace kestrune::service {
namespace {

// The level of the default `log_level`, "info".
constexpr LevelFilter default_console_level = LevelFilter::Info;

Filter filter_from_environment_or_level(const std::string& log_level) {
  const char* variable = std::getenv(console_filter_variable);
  // An unset, empty, non-UTF-8 or unparsable variable falls through to `log_level`.
  if (variable != nullptr && variable[0] != '\0' && base::is_valid_utf8(variable)) {
    if (auto filter = parse_filter(variable)) return std::move(*filter);
  }
  // A `log_level` of "debug" gives "debug,", then the gRPC target and "=info". Warnings go to
  // stderr because the logger is not installed yet.
  auto lenient = parse_filter_lenient(fmt::format("{},{}=info", log_level, grpc_target));
  for (const auto& warning : lenient.warnings) std::fputs((warning + "\n").c_str(), stderr);
  return std::move(lenient.filter);
}

// A filter without a valid default level would hide even ERROR lines of
// every target it does not name: the default level stands instead.
Filter console_filter(const std::string& log_level) {
  auto filter = filter_from_environment_or_level(log_level);
  if (!filter.has_default_level()) filter.add({"", default_console_level});
  return filter;
}

Filter file_filter() {
  Filter filter;
  filter.add({"", LevelFilter::Debug});
  filter.add({std::string(grpc_target), LevelFilter::Info});
  return filter;
}

}  // namespace

FlushGuard::FlushGuard(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}

FlushGuard::~FlushGuard() { release(); }

FlushGuard& FlushGuard::operator=(FlushGuard&& other) noexcept {
  if (this != &other) {
    // The queue held so far is stopped before it is replaced; the self-assignment check keeps a
    // guard from stopping its own queue.
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void FlushGuard::release() {
  // The pointer is emptied before stop() runs, so a second release, or the destructor after one,
  // does nothing.
  if (queue_ != nullptr) std::exchange(queue_, nullptr)->stop();
}

std::expected<FlushGuard, std::string> init_logging(const std::string& log_dir, const std::string& log_level) {
  auto file = RollingFileWriter::open(log_dir);
  if (!file) return std::unexpected("initializing rolling file appender failed: " + file.error());
  auto started = LineQueue::start(std::move(*file));
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<LineQueue> queue = std::move(*started);

  auto logger = std::make_unique<Logger>(console_filter(log_level), console_layout_from_environment(),
                                         standard_output(), file_filter(), queue);
  // Taken before the move empties `logger`, and used only after the installation succeeded.
  const Logger& installed = *logger;
  if (!install_logger(std::move(logger)))
    return std::unexpected(std::string("failed to set global default subscriber"));
  forward_host_library_logs(installed);
  forward_grpc_logs(installed);
  return FlushGuard(std::move(queue));
}

}  // namespace kestrune::service
