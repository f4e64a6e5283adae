// kestrunectl: the operator's client of kestrune-service. Brings tunnels
// up from WireGuard configuration files, takes them down, lists them and
// shows them whole, over the daemon's control socket.

#include <csignal>
#include <string>

#include <CLI/CLI.hpp>

#include "ctl/commands.hpp"
#include "ctl/exit_status.hpp"
#include "ctl/signal_watcher.hpp"
#include "kestrune/version.hpp"

namespace {

// CLI11 reports its own errors with statuses of its own (105 to 114); a
// command line kestrunectl cannot use is status 2, as for wg(8).
int parse_failed(CLI::App& app, const CLI::ParseError& error) {
  const int status = app.exit(error);
  return status == 0 ? kestrune::ctl::exit_success : kestrune::ctl::exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
  // Before gRPC starts a thread: only the watcher of `show` takes these.
  kestrune::ctl::block_termination_signals();
  // Writes are checked instead: a reader that goes away is EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"kestrunectl: control kestrune-service's WireGuard tunnels", "kestrunectl"};
  app.fallthrough();
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", std::string("kestrunectl ") + kestrune::version);
  kestrune::ctl::DaemonOptions daemon;
  app.add_option("--socket", daemon.socket, "the daemon's control socket")->capture_default_str();
  int timeout_seconds = static_cast<int>(daemon.timeout.count());
  app.add_option("--timeout", timeout_seconds, "seconds to wait for each answer of the daemon")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));

  kestrune::ctl::UpOptions up;
  auto* up_command = app.add_subcommand("up", "create a tunnel from a WireGuard configuration file");
  up_command
      ->add_option("CONFIG", up.config,
                   "a configuration file, or an interface NAME whose NAME.conf is looked up in "
                   "$XDG_CONFIG_HOME/kestrune, then /etc/kestrune")
      ->required();
  up_command->add_option("--name", up.name, "interface name (default: the file name without its extension)");
  up_command->add_flag("--replace", up.replace, "take a tunnel of that name down first instead of refusing");

  kestrune::ctl::DownOptions down;
  auto* down_command = app.add_subcommand("down", "remove a tunnel");
  down_command->add_option("CONFIG", down.config, "an interface name, or a configuration file named after it")
      ->required();

  kestrune::ctl::ShowOptions show;
  auto* show_command =
      app.add_subcommand("show", "show a tunnel whole, then follow its changes (Ctrl-C stops); no name: list");
  show_command->add_option("IFNAME", show.name, "interface name");
  show_command->add_flag("--json", show.json, "one JSON object for the tunnel, then one per update");
  show_command->add_flag("--once", show.once, "stop after showing the tunnel");
  show_command->add_flag("--rates", show.rates, "each peer's receive and transmit rate since the previous update");

  kestrune::ctl::ListOptions list;
  auto* list_command = app.add_subcommand("list", "list the tunnels kestrune-service manages");
  list_command->add_flag("--json", list.json, "one JSON object");
  list_command->add_flag("--short", list.names_only, "the interface names alone, one per line");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return parse_failed(app, error);
  }
  daemon.timeout = std::chrono::seconds(timeout_seconds);

  if (up_command->parsed()) {
    up.daemon = daemon;
    return kestrune::ctl::run_up(up);
  }
  if (down_command->parsed()) {
    down.daemon = daemon;
    return kestrune::ctl::run_down(down);
  }
  if (list_command->parsed()) {
    list.daemon = daemon;
    return kestrune::ctl::run_list(list);
  }
  show.daemon = daemon;
  return kestrune::ctl::run_show(show);
}
