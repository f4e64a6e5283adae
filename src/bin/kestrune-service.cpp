// kestrune-service: process entry. Parses the settings, starts logging, runs
// the control socket server and turns its result into the exit status.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orvanel_nuvrel/host_context.hpp"
#include "service/backend_setting.hpp"
#include "service/cli.hpp"
#include "service/host_work.hpp"
#include "service/logging/setup.hpp"
#include "service/runtime.hpp"
#include "service/server.hpp"

namespace {

void print(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must cost console lines, not the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  auto runtime = kestrune::service::Runtime::build();
  if (!runtime) {
    print(stderr, fmt::format("Failed building the Runtime: {}\n", runtime.error()));
    return 1;
  }
  auto host_work = kestrune::service::HostWork::build();
  if (!host_work) {
    print(stderr, fmt::format("Failed building the Runtime: {}\n", host_work.error()));
    return 1;
  }

  auto config = kestrune::service::parse_config(argc, argv);
  if (!config) {
    print(config.error().status == 0 ? stdout : stderr, config.error().text);
    return config.error().status;
  }
  auto backend = kestrune::service::parse_backend_setting(std::getenv(kestrune::service::backend_variable));
  if (!backend) {
    print(stderr, backend.error().text);
    return backend.error().status;
  }

  // The logging set-up's own message stands alone: the "Error: " line is
  // the report of a failed run.
  auto flush_guard = kestrune::service::init_logging(config->log_dir, config->log_level);
  if (!flush_guard) {
    print(stderr, fmt::format("{}\n", flush_guard.error()));
    return 1;
  }

  // One daemon owns the host's tunnels: a second one stops here, before it
  // has read or changed anything of theirs.
  auto listener = kestrune::service::claim_control_socket();
  if (!listener) {
    flush_guard->release();
    print(stderr, fmt::format("Error: {}\n", listener.error().description));
    return 1;
  }

  // The host library's state for the whole run: the WireGuard backends (and
  // the wireguard-go children), the resolver, the routing lock and the
  // tunnel records, of which an earlier run's are taken over first; from
  // then on their links and rules are watched.
  const auto host = orvanel_nuvrel::HostContext::for_host(*backend);
  host->reconcile();
  host->start_monitor();

  auto result = kestrune::service::run(std::move(*config), std::move(*listener), **runtime, **host_work, *host);
  // The log file holds the failure's lines before the error is printed.
  flush_guard->release();
  if (!result) {
    print(stderr, fmt::format("Error: {}\n", result.error().description));
    return 1;
  }
  return 0;
}
