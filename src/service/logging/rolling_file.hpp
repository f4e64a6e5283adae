#pragma once

// The daily log file: "orvanel-service.log.YYYY-MM-DD" (UTC date) in the log
// directory, opened for appending, switched at each UTC midnight by the one
// thread that writes it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "service/logging/timestamp.hpp"

namespace kestrune::service {

// Takes whole lines (each with its newline) from the log writer thread, as
// many as were queued at once.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write_lines(std::string_view lines) = 0;
};

using Clock = std::function<TimePoint()>;

std::string log_file_name(std::chrono::sys_days day);

class RollingFileWriter final : public LineWriter {
 public:
  // Fails with "failed to create log directory: <error>" or
  // "failed to create initial log file: <error>".
  static std::expected<std::unique_ptr<RollingFileWriter>, std::string> open(
      std::filesystem::path directory, Clock clock = std::chrono::system_clock::now);

  // Checks the rollover once, then writes the lines.
  void write_lines(std::string_view lines) override;
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

 private:
  RollingFileWriter(std::filesystem::path directory, Clock clock, base::UniqueFd file, std::chrono::sys_days day);

  std::filesystem::path directory_;
  Clock clock_;
  base::UniqueFd file_;
  TimePoint next_rollover_;

  void roll_over_when_due();
};

}  // namespace kestrune::service
