#pragma once

// The file sink's non-blocking writer: a bounded, lossy queue of formatted
// lines in front of one writer thread, the only thread that touches the file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "service/logging/rolling_file.hpp"

namespace kestrune::service {

class LineQueue {
 public:
  static constexpr std::size_t default_capacity = 128000;

  // Fails with "failed to spawn log writer thread: <cause>".
  static std::expected<std::unique_ptr<LineQueue>, std::string> start(std::unique_ptr<LineWriter> writer,
                                                                      std::size_t capacity = default_capacity);

  // Takes one whole line, newline included. Never waits for room: a line
  // that does not fit, or comes after the stop, is dropped and counted.
  void push(std::string_view line);
  std::uint64_t dropped() const;

  // Queues the stop request (waiting at most `send_timeout` for room) and
  // waits at most `drain_timeout` for the writer to have written every line
  // queued before it. Later calls do nothing.
  void stop(std::chrono::milliseconds send_timeout = std::chrono::milliseconds(100),
            std::chrono::milliseconds drain_timeout = std::chrono::seconds(1));

  ~LineQueue();  // stops like `stop()` when nobody did
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

 private:
  struct Shared;
  explicit LineQueue(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrune::service
