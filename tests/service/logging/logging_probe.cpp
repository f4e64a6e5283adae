// Starts the process-wide logging with (log_dir, log_level) from the command
// line, emits a fixed set of events through every entry point, releases the
// flush guard and tries a second start. logging_probe_test.py checks what
// reached the console and the file.

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "orvanel_nuvrel/log.hpp"
#include "service/logging/logging.hpp"
#include "service/logging/setup.hpp"

namespace {

using kestrune::service::Level;

void emit_scenario(int bulk_lines) {
  SERVICE_INFO("outside any span");
  KLOG(Level::Trace, kestrune::service::service_target, "trace from the service");
  {
    kestrune::service::Span span("create_interface", Level::Info, {{"interface_name", std::string("wg0")}});
    kestrune::service::SpanGuard entered(span);
    kestrune::service::Span step("configure", Level::Debug, {{"attempt", std::uint64_t{1}}});
    kestrune::service::SpanGuard step_entered(step);
    kestrune::service::emit(Level::Debug, kestrune::service::service_target, "inside spans",
                            {{"peers", std::uint64_t{2}}, {"note", std::string("tab\there \"quoted\" \xff")}});
    ORVANEL_DEBUG("orvanel_nuvrel::netlink", "library debug {}", 7);
    ORVANEL_TRACE("orvanel_nuvrel::netlink", "library trace");
    // A task that continues on another thread takes the spans along.
    std::thread([context = kestrune::service::current_span_context()] {
      kestrune::service::SpanContextGuard carried(context);
      SERVICE_WARN("on another thread");
    }).join();
  }
  gpr_log(GPR_DEBUG, "grpc debug line");
  gpr_log(GPR_INFO, "grpc info line");
  SERVICE_ERROR("an error");
  for (int i = 0; i < bulk_lines; ++i) SERVICE_DEBUG("bulk {}", i);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: logging_probe LOG_DIR LOG_LEVEL BULK_LINES\n", stderr);
    return 64;
  }
  auto guard = kestrune::service::init_logging(argv[1], argv[2]);
  if (!guard) {
    std::fprintf(stderr, "%s\n", guard.error().c_str());
    return 1;
  }
  grpc_init();  // must keep the verbosity the logging set-up chose for gRPC
  emit_scenario(std::atoi(argv[3]));
  grpc_shutdown();
  guard->release();
  auto second = kestrune::service::init_logging(argv[1], argv[2]);
  std::fprintf(stderr, "second start: %s\n", second ? "succeeded" : second.error().c_str());
  return 0;
}
