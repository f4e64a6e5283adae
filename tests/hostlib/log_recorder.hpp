/*
 * Makes itself the library's logger when constructed and clears that slot when destroyed, so a
 * recorder covers the span of the scope it lives in. Each record is copied under a mutex as it
 * arrives, and the queries work on a snapshot taken under the same mutex, so a test may read while
 * other threads still log.
 */
#pragma once

// Installs a Logger that keeps every record, so tests can assert on the
// exact lines the library writes.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "orvanel_nuvrel/log.hpp"

namespace hostlib_test {

struct LoggedLine {
  orvanel_nuvrel::log::Level level;
  std::string target;
  std::string message;

  bool operator==(const LoggedLine&) const = default;
};

class LogRecorder : public orvanel_nuvrel::log::Logger {
 public:
  explicit LogRecorder(orvanel_nuvrel::log::Level max_level = orvanel_nuvrel::log::Level::Trace) {
    orvanel_nuvrel::log::set_max_level(max_level);
    orvanel_nuvrel::log::set_logger(this);
  }
  // Runs before the members are destroyed, so the logger is unset while the mutex and the lines
  // still exist.
  ~LogRecorder() override { orvanel_nuvrel::log::set_logger(nullptr); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  void log(const orvanel_nuvrel::log::Record& record) override {
    const std::lock_guard lock(mutex_);
    lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }

  std::vector<LoggedLine> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  // The messages only, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // The temporary copy lives until the loop ends, and the mutex is already free by then.
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
  }

  bool contains(const LoggedLine& wanted) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), wanted) != all.end();
  }

  std::size_t count(std::string_view message) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const LoggedLine& line) { return line.message == message; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

}  // namespace hostlib_test
