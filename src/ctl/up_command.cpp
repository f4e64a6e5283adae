// `up`, all or nothing: the daemon's CreateInterface keeps what its earlier
// steps did when a later one fails, as its own callers expect, so the undo
// of a failed or interrupted `up` is done here.

#include <string>

#include <fmt/format.h>

#include "ctl/commands.hpp"
#include "ctl/config_file.hpp"
#include "ctl/config_search.hpp"
#include "ctl/create_request.hpp"
#include "ctl/daemon_calls.hpp"
#include "ctl/endpoint.hpp"
#include "ctl/exit_status.hpp"
#include "ctl/interrupt.hpp"
#include "ctl/status_text.hpp"

namespace kestrune::ctl {
namespace {

// Whether a failed create may have left an interface behind: a refused
// request touched nothing.
bool may_have_left_something(const grpc::Status& status) {
  return status.error_code() != grpc::StatusCode::INVALID_ARGUMENT &&
         status.error_code() != grpc::StatusCode::UNAVAILABLE;
}

// Removes what the failed create of `name` left, when the daemon lists it:
// it lists a tunnel from the moment the link exists. Tells what happened;
// answers whether nothing is left behind.
bool roll_back(DaemonCalls& daemon, const std::string& name) {
  daemon.interrupt().begin_undo();
  const auto left = daemon.get_tunnel(name);
  if (!left) {
    const auto code = left.error().error_code();
    if (code == grpc::StatusCode::NOT_FOUND) {
      complain(fmt::format("nothing to roll back: the daemon made no interface {}", name));
      return true;
    }
    // A daemon without the operator service cannot say; removing is then
    // the only way to be sure.
    if (code != grpc::StatusCode::UNIMPLEMENTED) {
      complain(fmt::format("could not roll back {}: {}; take it down with kestrunectl down {}", name,
                           daemon.interrupted_by(left.error()) ? "interrupted again"
                                                               : status_text(left.error(), daemon.options().socket),
                           name));
      return false;
    }
  }
  const auto removed = daemon.remove(name);
  if (!removed.ok()) {
    complain(fmt::format(
        "could not roll back {}: {}; take it down with kestrunectl down {}", name,
        daemon.interrupted_by(removed) ? "interrupted again" : status_text(removed, daemon.options().socket), name));
    return false;
  }
  complain(fmt::format("rolled back: {} was removed again", name));
  return true;
}

}  // namespace

int run_up(const UpOptions& options) {
  Interrupt interrupt;
  auto choice = find_config(options.config, config_search_path());
  if (!choice) {
    complain(choice.error());
    return exit_failure;
  }
  const std::string name = options.name.empty() ? choice->interface_name : options.name;
  if (const auto problem = interface_name_problem(name)) {
    complain(fmt::format("{}; choose one with --name", *problem));
    return exit_failure;
  }
  const auto file = read_config_file(choice->file, resolve_endpoint);
  if (!file) {
    complain(file.error().display());
    return exit_failure;
  }
  auto daemon = DaemonCalls::connect(options.daemon, interrupt);
  if (!daemon) return exit_failure;

  // A live tunnel is replaced only on request: up twice is more often a
  // mistake than a wish.
  const auto live = daemon->get_tunnel(name);
  const bool was_live = live.has_value();
  if (live && !options.replace) {
    complain(fmt::format("{} is up already; take it down first (kestrunectl down {}) or give --replace", name, name));
    return exit_failure;
  }
  if (!live) {
    const auto code = live.error().error_code();
    if (code != grpc::StatusCode::NOT_FOUND && code != grpc::StatusCode::UNIMPLEMENTED) {
      return daemon->failed(live.error());
    }
  }

  // From here on a signal must not end the process before the undo.
  interrupt.hold();
  if (was_live) {
    if (const auto removed = daemon->remove(name); !removed.ok()) {
      const int status = daemon->failed(removed);
      complain(fmt::format("{} was not replaced; it may be partly taken down (kestrunectl show {})", name, name));
      return status;
    }
  }
  if (interrupt.interrupted()) {
    complain("interrupted");
    if (was_live) complain(fmt::format("{}, which was up, was already taken down by --replace", name));
    return interrupt.exit_status();
  }

  auto request = create_request(*file, name);
  const auto created = daemon->create(request);
  wipe_keys(request);
  if (created.ok()) return exit_success;

  int status = daemon->failed(created);
  if (may_have_left_something(created) && !roll_back(*daemon, name)) status = exit_failure;
  if (was_live) complain(fmt::format("{}, which was up before, was taken down by --replace and is not restored", name));
  return status;
}

}  // namespace kestrune::ctl
