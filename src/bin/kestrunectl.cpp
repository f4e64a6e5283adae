// kestrunectl: the operator's client of kestrune-service. Brings interfaces
// up from WireGuard configuration files, takes them down and shows their
// peers, over the daemon's control socket.

#include <csignal>
#include <string>

#include <CLI/CLI.hpp>

#include "ctl/commands.hpp"
#include "ctl/signal_watcher.hpp"
#include "kestrune/version.hpp"

int main(int argc, char** argv) {
  // Before gRPC starts a thread: only the watcher of `show` takes these.
  kestrune::ctl::block_termination_signals();
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"kestrunectl: control kestrune-service's WireGuard interfaces", "kestrunectl"};
  app.fallthrough();
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", std::string("kestrunectl ") + kestrune::version);
  std::string socket = "/var/run/orvanel.socket";
  app.add_option("--socket", socket, "the daemon's control socket")->capture_default_str();

  kestrune::ctl::UpOptions up;
  auto* up_command = app.add_subcommand("up", "create an interface from a WireGuard configuration file");
  up_command->add_option("FILE", up.file, "WireGuard configuration file ([Interface], [Peer])")->required();
  up_command->add_option("--name", up.name, "interface name (default: the file name without its extension)");

  kestrune::ctl::DownOptions down;
  auto* down_command = app.add_subcommand("down", "remove an interface");
  down_command->add_option("IFNAME", down.name, "interface name")->required();

  kestrune::ctl::ShowOptions show;
  auto* show_command = app.add_subcommand("show", "follow an interface's peers and traffic (Ctrl-C stops)");
  show_command->add_option("IFNAME", show.name, "interface name")->required();
  show_command->add_flag("--json", show.json, "one JSON object per update");
  show_command->add_flag("--once", show.once, "stop after the first update");

  CLI11_PARSE(app, argc, argv);

  if (up_command->parsed()) {
    up.socket = socket;
    return kestrune::ctl::run_up(up);
  }
  if (down_command->parsed()) {
    down.socket = socket;
    return kestrune::ctl::run_down(down);
  }
  show.socket = socket;
  return kestrune::ctl::run_show(show);
}
