/*
 * Carries out up, down, show and list over one gRPC channel to the daemon's Unix socket. A command
 * connects, makes its calls one after another, each with a context of its own, and turns the
 * outcome into an exit status, with diagnostics going to standard error. up and down settle their
 * local input before they connect, so a bad name or file never reaches the daemon. show first
 * fetches the whole tunnel under a deadline, then hands over to a stream that has none.
 */
#include "ctl/commands.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "client.grpc.pb.h"
#include "ctl/config_file.hpp"
#include "ctl/config_search.hpp"
#include "ctl/create_request.hpp"
#include "ctl/endpoint.hpp"
#include "ctl/exit_status.hpp"
#include "ctl/output.hpp"
#include "ctl/rates.hpp"
#include "ctl/show_format.hpp"
#include "ctl/signal_watcher.hpp"
#include "ctl/socket_check.hpp"
#include "ctl/status_text.hpp"
#include "ctl/tunnel_format.hpp"
#include "operator.grpc.pb.h"

namespace kestrune::ctl {
namespace {

// The text is an argument, not the format string, so braces in a file name or a daemon's message
// are printed as they stand.
void complain(std::string_view text) { std::fputs(fmt::format("kestrunectl: {}\n", text).c_str(), stderr); }

// The daemon's two services on one connection.
struct Daemon {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<client::DesktopDaemonService::Stub> control;
  std::unique_ptr<operator_v1::OperatorService::Stub> operators;
};

// The stubs for the daemon's socket, or nullopt once the reason has been told.
std::optional<Daemon> connect(const DaemonOptions& options) {
  if (const auto problem = socket_problem(options.socket)) {
    complain(*problem);
    return std::nullopt;
  }
  Daemon daemon;
  // Creating the channel does not connect yet: a daemon that is not running shows up as the
  // failure of the first call, not here.
  daemon.channel = grpc::CreateChannel("unix:" + options.socket, grpc::InsecureChannelCredentials());
  daemon.control = client::DesktopDaemonService::NewStub(daemon.channel);
  daemon.operators = operator_v1::OperatorService::NewStub(daemon.channel);
  return daemon;
}

// A context whose call fails with DEADLINE_EXCEEDED when the daemon does
// not answer in time. A socket nobody listens on fails at once instead
// (UNAVAILABLE), which status_text explains.
std::unique_ptr<grpc::ClientContext> call_context(const DaemonOptions& options) {
  auto context = std::make_unique<grpc::ClientContext>();
  // The deadline is a point in time, so the context is made right before its call, and gRPC allows
  // one call per context. up --replace makes three calls, so with the default of 20 seconds it can
  // take up to 60.
  context->set_deadline(std::chrono::system_clock::now() + options.timeout);
  return context;
}

int failed(const grpc::Status& status, const DaemonOptions& options) {
  complain(status_text(status, options.socket));
  return exit_failure;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// An empty NO_COLOR counts as unset, while any other value, even 0, turns colour off.
bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

// GetTunnel: the tunnel, or the status (NOT_FOUND for an unknown name).
std::expected<operator_v1::Tunnel, grpc::Status> get_tunnel(Daemon& daemon, const DaemonOptions& options,
                                                            const std::string& name) {
  const auto context = call_context(options);
  operator_v1::GetTunnelRequest request;
  request.set_name(name);
  operator_v1::Tunnel tunnel;
  const auto status = daemon.operators->GetTunnel(context.get(), request, &tunnel);
  if (!status.ok()) return std::unexpected(status);
  return tunnel;
}

int no_such_tunnel(const std::string& name) {
  complain(fmt::format("kestrune-service has no tunnel {} (kestrunectl list shows its tunnels)", name));
  return exit_failure;
}

// Tells a failure itself, unlike get_tunnel: callers pass the status on and must not complain
// again.
int remove(Daemon& daemon, const DaemonOptions& options, const std::string& name) {
  const auto context = call_context(options);
  client::RemoveInterfaceRequest request;
  request.set_interface_name(name);
  client::Empty reply;
  const auto status = daemon.control->RemoveInterface(context.get(), request, &reply);
  return status.ok() ? exit_success : failed(status, options);
}

// Follows the statistics stream of `name` after the whole tunnel was shown:
// the stream's first message is the state just shown, later ones the peers
// that changed. Ends on Ctrl-C, when the output's reader goes away, or when
// the daemon ends the stream (the tunnel is gone).
int follow(Daemon& daemon, const ShowOptions& options) {
  // Declared before the watcher, so that it is destroyed after it: the watcher's callback refers
  // to this context. No deadline is set, since the stream lasts until it is stopped.
  grpc::ClientContext context;
  // Cancelling is what wakes a blocked Read. A pipe is watched too, because a quiet tunnel causes
  // no writes and would not run into EPIPE for a long time.
  SignalWatcher watcher([&context] { context.TryCancel(); }, output_is_pipe() ? STDOUT_FILENO : -1);
  client::ReadInterfaceDataRequest request;
  request.set_interface_name(options.name);
  auto reader = daemon.control->ReadInterfaceData(&context, request);
  const bool colour = !options.json && colour_wanted();
  RateTracker tracker;
  client::InterfaceData update;
  bool baseline = true;
  WriteResult written = WriteResult::Written;
  while (written == WriteResult::Written && reader->Read(&update)) {
    // Steady time, so that setting the system clock between two updates cannot distort the
    // interval. The first message is recorded before it is skipped below, as it is the sample the
    // next rates start from.
    const auto rates = tracker.record(update, std::chrono::steady_clock::now());
    if (std::exchange(baseline, false)) continue;
    const PeerRates* shown_rates = options.rates ? &rates : nullptr;
    written =
        write_output(options.json ? format_update_json(options.name, update, shown_rates)
                                  : "\n" + format_update_text(options.name, update, unix_now(), colour, shown_rates));
  }
  // The write's result decides the exit status here; the status of the cancelled call is not asked
  // for.
  if (written != WriteResult::Written) {
    context.TryCancel();
    return exit_status_after(written);
  }
  const auto status = reader->Finish();
  // Asked before the status: a cancelled stream finishes with an error, and Ctrl-C would otherwise
  // be reported as a failure.
  if (watcher.signalled() || watcher.reader_gone()) return exit_success;  // stopped on purpose
  if (!status.ok()) return failed(status, options.daemon);
  complain(
      fmt::format("the daemon ended the updates of {}: the tunnel was removed or can no longer be read", options.name));
  return exit_failure;
}

}  // namespace

// All local work comes before the connection: finding the file, checking the name, parsing,
// resolving endpoints. With --replace this order matters, as a file with a mistake in it then
// leaves the running tunnel alone.
int run_up(const UpOptions& options) {
  auto choice = find_config(options.config, config_search_path());
  if (!choice) {
    complain(choice.error());
    return exit_failure;
  }
  const std::string name = options.name.empty() ? choice->interface_name : options.name;
  if (!is_valid_interface_name(name)) {
    complain(
        fmt::format("'{}' is not a valid interface name (1 to 15 of letters, digits and _=+.-); "
                    "choose one with --name",
                    name));
    return exit_failure;
  }
  const auto file = read_config_file(choice->file, resolve_endpoint);
  if (!file) {
    complain(file.error().display());
    return exit_failure;
  }
  auto daemon = connect(options.daemon);
  if (!daemon) return exit_failure;

  // A live tunnel is replaced only on request: up twice is more often a
  // mistake than a wish.
  const auto live = get_tunnel(*daemon, options.daemon, name);
  // Three outcomes: a live tunnel is refused or removed, NOT_FOUND goes on to creation, and other
  // errors end the command. UNIMPLEMENTED goes on as well, so a daemon without GetTunnel can still
  // create tunnels, but then --replace removes nothing first.
  if (live) {
    if (!options.replace) {
      complain(fmt::format("{} is up already; take it down first (kestrunectl down {}) or give --replace", name, name));
      return exit_failure;
    }
    if (const int status = remove(*daemon, options.daemon, name); status != exit_success) return status;
  } else if (const auto code = live.error().error_code();
             code != grpc::StatusCode::NOT_FOUND && code != grpc::StatusCode::UNIMPLEMENTED) {
    return failed(live.error(), options.daemon);
  }

  const auto context = call_context(options.daemon);
  auto request = create_request(*file, name);
  client::Empty reply;
  const auto status = daemon->control->CreateInterface(context.get(), request, &reply);
  // Before the status is looked at, so that the keys are wiped after a failed call too.
  wipe_keys(request);
  return status.ok() ? exit_success : failed(status, options.daemon);
}

// Works from the name alone and parses no configuration, so mistakes inside the file do not keep a
// tunnel up.
int run_down(const DownOptions& options) {
  const auto choice = interface_of(options.config);
  if (!is_valid_interface_name(choice.interface_name)) {
    complain(fmt::format("'{}' is not a valid interface name (1 to 15 of letters, digits and _=+.-)",
                         choice.interface_name));
    return exit_failure;
  }
  auto daemon = connect(options.daemon);
  if (!daemon) return exit_failure;
  return remove(*daemon, options.daemon, choice.interface_name);
}

int run_show(const ShowOptions& options) {
  // Only the daemon options and --json carry over to the list; --once and --rates have no effect
  // on it.
  if (options.name.empty()) return run_list(ListOptions{.daemon = options.daemon, .json = options.json});
  auto daemon = connect(options.daemon);
  if (!daemon) return exit_failure;
  const auto tunnel = get_tunnel(*daemon, options.daemon, options.name);
  if (!tunnel) {
    // An unknown name gets a hint at the list command in place of the general status text.
    if (tunnel.error().error_code() == grpc::StatusCode::NOT_FOUND) return no_such_tunnel(options.name);
    return failed(tunnel.error(), options.daemon);
  }
  const auto written = write_output(options.json ? format_tunnel_json(*tunnel)
                                                 : format_tunnel_text(*tunnel, unix_now(), colour_wanted()));
  if (written != WriteResult::Written) return exit_status_after(written);
  if (options.once) return exit_success;
  return follow(*daemon, options);
}

int run_list(const ListOptions& options) {
  auto daemon = connect(options.daemon);
  if (!daemon) return exit_failure;
  const auto context = call_context(options.daemon);
  operator_v1::ListTunnelsResponse list;
  const auto status = daemon->operators->ListTunnels(context.get(), operator_v1::ListTunnelsRequest(), &list);
  if (!status.ok()) return failed(status, options.daemon);
  // --json wins when --short is given too.
  const auto text = options.json         ? format_tunnel_list_json(list)
                    : options.names_only ? format_tunnel_names(list)
                                         : format_tunnel_list_text(list, unix_now());
  return exit_status_after(write_output(text));
}

}  // namespace kestrune::ctl
