#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel::log {
namespace {

std::atomic<Logger*> installed_logger{nullptr};
std::atomic<Level> installed_max_level{Level::Trace};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_logger(Logger* logger) { installed_logger.store(logger, std::memory_order_release); }

void set_max_level(Level level) { installed_max_level.store(level, std::memory_order_relaxed); }

Level max_level() {
  // Nothing is formatted while no logger listens.
  if (installed_logger.load(std::memory_order_acquire) == nullptr) return static_cast<Level>(0);
  return installed_max_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view file, std::uint32_t line, std::string message) {
  Logger* logger = installed_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->log(Record{level, target, message, target, file, line});
}

}  // namespace orvanel_nuvrel::log
