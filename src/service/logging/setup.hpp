#pragma once

// Starts the daemon's logging: the daily JSON-lines file in `log_dir`
// (always DEBUG and above) and the console on standard output, whose filter
// is KESTRUNE_LOG when that holds a valid filter, else `log_level` with
// gRPC held at INFO. Runs once per process.

#include <expected>
#include <memory>
#include <string>

namespace kestrune::service {

class LineQueue;

// Keeps the file writer running; its release lets the writer drain what was
// queued (waiting at most 100 ms to queue the stop and 1 s for the drain).
class FlushGuard {
 public:
  explicit FlushGuard(std::shared_ptr<LineQueue> queue);
  FlushGuard(FlushGuard&&) noexcept = default;
  FlushGuard& operator=(FlushGuard&& other) noexcept;
  ~FlushGuard();

  void release();

 private:
  std::shared_ptr<LineQueue> queue_;
};

inline constexpr const char* console_filter_variable = "KESTRUNE_LOG";

std::expected<FlushGuard, std::string> init_logging(const std::string& log_dir, const std::string& log_level);

}  // namespace kestrune::service
