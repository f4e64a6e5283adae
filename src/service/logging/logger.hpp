#pragma once

// The process-wide logger: a console sink and a file sink, each with its
// own filter, both capped at DEBUG (TRACE is never written).

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "service/logging/console_format.hpp"
#include "service/logging/event.hpp"
#include "service/logging/filter.hpp"
#include "service/logging/line_queue.hpp"

namespace kestrune::service {

// The most verbose level either sink writes, whatever its filter admits.
inline constexpr LevelFilter writer_level_cap = LevelFilter::Debug;

using ConsoleOutput = std::function<void(std::string_view text)>;

// Writes to standard output, one event at a time.
ConsoleOutput standard_output();

class Logger {
 public:
  Logger(Filter console_filter, ConsoleLayout console_layout, ConsoleOutput console, Filter file_filter,
         std::shared_ptr<LineQueue> file);

  bool enabled(Level level, std::string_view target) const;
  void dispatch(const Event& event) const;

  // The most verbose level any sink writes for `target`, or at all.
  LevelFilter max_level(std::string_view target) const;
  LevelFilter max_level() const;

 private:
  Filter console_filter_;
  ConsoleLayout console_layout_;
  ConsoleOutput console_;
  Filter file_filter_;
  std::shared_ptr<LineQueue> file_;
};

// Installs `logger` for the rest of the process; false when one already is.
bool install_logger(std::unique_ptr<Logger> logger);
const Logger* installed_logger();

}  // namespace kestrune::service
