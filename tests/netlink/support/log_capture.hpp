#pragma once

// Records what the host library logs while alive, every level enabled.

#include <string>
#include <vector>

#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel::netlink::testing {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture final : public log::Logger {
 public:
  LogCapture() {
    log::set_logger(this);
    log::set_max_level(log::Level::Trace);
  }
  ~LogCapture() override { log::set_logger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void log(const log::Record& record) override {
    lines.push_back(LogLine{record.level, std::string(record.target), std::string(record.message)});
  }

  // The messages logged at `level`, in order.
  std::vector<std::string> at(log::Level level) const {
    std::vector<std::string> messages;
    for (const auto& line : lines) {
      if (line.level == level) messages.push_back(line.message);
    }
    return messages;
  }

  std::vector<LogLine> lines;
};

}  // namespace orvanel_nuvrel::netlink::testing
