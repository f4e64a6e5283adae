/*
 * Passes log records to one process-wide sink, kept as a raw pointer beside a severity limit. The
 * sink is not owned here: it must outlive any emit that has already loaded it, even after set_sink
 * replaces it. emit does not apply the limit, so callers have to compare with max_severity first.
 */
#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel::log {
namespace {

std::atomic<Sink*> installed_sink{nullptr};
std::atomic<Severity> installed_max_severity{Severity::Trace};

}  // namespace

std::string_view severity_name(Severity level) {
  switch (level) {
    case Severity::Error: return "ERROR";
    case Severity::Warn: return "WARN";
    case Severity::Info: return "INFO";
    case Severity::Debug: return "DEBUG";
    case Severity::Trace: return "TRACE";
  }
  return "TRACE";
}

// Release pairs with the acquire loads, so a thread that sees the pointer also sees the sink fully
// built.
void set_sink(Sink* logger) { installed_sink.store(logger, std::memory_order_release); }

void set_max_severity(Severity level) { installed_max_severity.store(level, std::memory_order_relaxed); }

Severity max_severity() {
  // Nothing is formatted while no logger listens.
  if (installed_sink.load(std::memory_order_acquire) == nullptr) return static_cast<Severity>(0);
  return installed_max_severity.load(std::memory_order_relaxed);
}

void emit(Severity level, std::string_view target, std::string_view file, std::uint32_t line, std::string message) {
  Sink* logger = installed_sink.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->log(Record{level, target, message, target, file, line});
}

}  // namespace orvanel_nuvrel::log
