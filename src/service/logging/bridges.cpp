/*
 * Routes the log output of the host library and of gRPC into the installed logger. Each forward_
 * function first sets the library's own threshold from the given logger's level, then registers a
 * callback that turns a record into an Event. The callbacks look up the installed logger anew for
 * each record, so the logger passed in here decides only the threshold, not where records go.
 */
#include "service/logging/bridges.hpp"

#include <grpc/support/log.h>

#include <chrono>

#include "orvanel_nuvrel/log.hpp"

namespace kestrune::service {
namespace {

namespace host = orvanel_nuvrel::log;

Level from_host(host::Severity level) {
  switch (level) {
    case host::Severity::Error: return Level::Error;
    case host::Severity::Warn: return Level::Warn;
    case host::Severity::Info: return Level::Info;
    case host::Severity::Debug: return Level::Debug;
    case host::Severity::Trace: return Level::Trace;
  }
  return Level::Trace;
}

// The host library's severities have no value for Off, so it shares Error, the narrowest one;
// records that still arrive are tested against the logger in log.
host::Severity to_host(LevelFilter level) {
  switch (level) {
    case LevelFilter::Trace: return host::Severity::Trace;
    case LevelFilter::Debug: return host::Severity::Debug;
    case LevelFilter::Info: return host::Severity::Info;
    case LevelFilter::Warn: return host::Severity::Warn;
    case LevelFilter::Error:
    case LevelFilter::Off: return host::Severity::Error;
  }
  return host::Severity::Error;
}

class HostLibraryForwarder final : public host::Sink {
 public:
  void log(const host::Record& record) override {
    const Logger* logger = installed_logger();
    Level level = from_host(record.level);
    // Without an installed logger the record is dropped, not kept for later.
    if (logger == nullptr || !logger->enabled(level, record.target)) return;
    // Lives on this stack frame, so the pointer in the event is good only until log returns.
    ForwardedOrigin origin{record.target, record.module_path, record.file, record.line};
    static const Fields no_fields;
    logger->dispatch(Event{
        .time = std::chrono::system_clock::now(),
        .level = level,
        .target = record.target,
        .message = record.message,
        .fields = no_fields,
        .spans = entered_span_context(),
        .file = record.file,
        .line = record.line,
        .origin = &origin,
    });
  }
};

Level from_grpc(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG: return Level::Debug;
    case GPR_LOG_SEVERITY_INFO: return Level::Info;
    case GPR_LOG_SEVERITY_ERROR: return Level::Error;
  }
  return Level::Error;
}

// gRPC has no warning severity. Warn therefore maps to ERROR, since INFO would let through lines
// below the wanted level.
gpr_log_severity to_grpc(LevelFilter level) {
  switch (level) {
    case LevelFilter::Trace:
    case LevelFilter::Debug: return GPR_LOG_SEVERITY_DEBUG;
    case LevelFilter::Info: return GPR_LOG_SEVERITY_INFO;
    case LevelFilter::Warn:
    case LevelFilter::Error:
    case LevelFilter::Off: return GPR_LOG_SEVERITY_ERROR;
  }
  return GPR_LOG_SEVERITY_ERROR;
}

void forward_grpc_line(gpr_log_func_args* args) {
  const Logger* logger = installed_logger();
  Level level = from_grpc(args->severity);
  if (logger == nullptr || !logger->enabled(level, grpc_target)) return;
  static const Fields no_fields;
  // The message and file pointers may be null and are replaced by empty text, since a string can't
  // be built from a null pointer.
  logger->dispatch(Event{
      .time = std::chrono::system_clock::now(),
      .level = level,
      .target = grpc_target,
      .message = args->message != nullptr ? args->message : "",
      .fields = no_fields,
      .spans = entered_span_context(),
      .file = args->file != nullptr ? args->file : "",
      .line = static_cast<std::uint32_t>(args->line),
  });
}

}  // namespace

// Repeated calls reuse the one forwarder and only renew the threshold and the registration.
void forward_host_library_logs(const Logger& logger) {
  // Never destroyed: library calls may come until the process ends.
  static auto* forwarder = new HostLibraryForwarder;
  host::set_max_severity(to_host(logger.max_level()));
  host::set_sink(forwarder);
}

void forward_grpc_logs(const Logger& logger) {
  // gRPC drops lines below its verbosity before calling us; it is set here,
  // before gRPC initialises, so that GRPC_VERBOSITY does not override it.
  gpr_set_log_verbosity(to_grpc(logger.max_level(grpc_target)));
  gpr_set_log_function(forward_grpc_line);
}

}  // namespace kestrune::service
