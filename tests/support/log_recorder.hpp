/*
 * Registers itself as the log sink on construction and copies each record into a list under a
 * lock, so logging threads and the asserting test can overlap. The queries work on a snapshot from
 * lines().
 */
#pragma once

// Installs a sink that keeps every record the host library logs while it
// lives, so tests can assert on the exact lines written.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/log.hpp"

namespace test_support {

struct LoggedLine {
  orvanel_nuvrel::log::Severity level;
  std::string target;
  std::string message;

  bool operator==(const LoggedLine&) const = default;
};

class LogRecorder final : public orvanel_nuvrel::log::Sink {
 public:
  explicit LogRecorder(orvanel_nuvrel::log::Severity max_severity = orvanel_nuvrel::log::Severity::Trace) {
    orvanel_nuvrel::log::set_max_severity(max_severity);
    orvanel_nuvrel::log::set_sink(this);
  }
  // Clears the sink without restoring an earlier one, and leaves the severity as set, so recorders
  // should not overlap.
  ~LogRecorder() override { orvanel_nuvrel::log::set_sink(nullptr); }
  // The sink is registered by address, so a copy would not receive any records.
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  void log(const orvanel_nuvrel::log::Record& record) override {
    const std::lock_guard lock(mutex_);
    // Copied into owned strings, so the lines do not depend on the record after the call.
    lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }

  std::vector<LoggedLine> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  // The messages only, in order.
  std::vector<std::string> messages() const {
    // Goes through lines(), which takes the lock; holding it here as well would deadlock.
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
  }

  // The messages logged at `level`, in order.
  std::vector<std::string> at(orvanel_nuvrel::log::Severity level) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }

  // Level, target and message must all match exactly.
  bool contains(const LoggedLine& wanted) const {
    const auto all = lines();
    return std::ranges::find(all, wanted) != all.end();
  }

  // Compares the whole message, at any level or target.
  std::size_t count(std::string_view message) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(all, [&](const LoggedLine& line) { return line.message == message; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

}  // namespace test_support
