// kestrunectl: the operator's client of kestrune-service. Brings tunnels
// up from WireGuard configuration files, takes them down, lists them and
// shows them whole, over the daemon's control socket.

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/decimal.hpp"
#include "ctl/commands.hpp"
#include "ctl/exit_status.hpp"
#include "ctl/signal_watcher.hpp"
#include "kestrune/version.hpp"

namespace {

constexpr std::array<std::string_view, 5> command_names{"up", "down", "show", "showconf", "list"};
constexpr int min_timeout = 1;
constexpr int max_timeout = 3600;

int usage_error(std::string_view text) {
  std::fputs(fmt::format("kestrunectl: {}\nRun with --help for more information.\n", text).c_str(), stderr);
  return kestrune::ctl::exit_usage;
}

// The first word of the command line that is neither a global option nor
// its value, when it names no command: CLI11 would only say that a command
// is missing.
std::optional<std::string_view> unknown_command(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--socket" || word == "--timeout") {
      ++i;
      continue;
    }
    if (word.starts_with("-")) continue;
    if (std::ranges::find(command_names, word) != command_names.end()) return std::nullopt;
    return word;
  }
  return std::nullopt;
}

// CLI11 reports its own errors with statuses of its own (105 to 114); a
// command line kestrunectl cannot use is status 2, as for wg(8).
int parse_failed(CLI::App& app, const CLI::ParseError& error, int argc, char** argv) {
  if (error.get_exit_code() != 0) {
    if (const auto word = unknown_command(argc, argv)) {
      return usage_error(
          fmt::format("unknown command '{}'; the commands are up, down, show, showconf and list", *word));
    }
  }
  const int status = app.exit(error);
  return status == 0 ? kestrune::ctl::exit_success : kestrune::ctl::exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
  // Before gRPC starts a thread: each command's Interrupt takes these.
  kestrune::ctl::block_termination_signals();
  // Writes are checked instead: a reader that goes away is EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"kestrunectl: control kestrune-service's WireGuard tunnels", "kestrunectl"};
  app.fallthrough();
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", std::string("kestrunectl ") + kestrune::version);
  kestrune::ctl::DaemonOptions daemon;
  app.add_option("--socket", daemon.socket, "the daemon's control socket")->capture_default_str();
  // Read as text and checked below, so that a bad value is named plainly.
  std::string timeout_text = std::to_string(daemon.timeout.count());
  app.add_option("--timeout", timeout_text,
                 fmt::format("seconds to wait for each answer of the daemon, {} to {}", min_timeout, max_timeout))
      ->type_name("SECONDS")
      ->capture_default_str();

  kestrune::ctl::UpOptions up;
  auto* up_command = app.add_subcommand(
      "up", "create a tunnel from a WireGuard configuration file; a failed or interrupted up is rolled back");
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
  std::string show_format;
  auto* show_command = app.add_subcommand(
      "show", "show a tunnel whole, then follow its changes (Ctrl-C stops); no name: list, or every tunnel's peers");
  show_command->add_option("IFNAME", show.name, "interface name");
  show_command->add_option("FORMAT", show_format, "dump: as --dump")->check(CLI::IsMember({"dump"}));
  show_command->add_flag("--json", show.json, "one JSON object for the tunnel, then one per update");
  show_command->add_flag("--once", show.once, "stop after showing the tunnel");
  show_command->add_flag("--rates", show.rates, "each peer's receive and transmit rate since the previous update");
  show_command->add_flag("--dump", show.dump, "wg's tab-separated dump: a line for the interface, one per peer");
  show_command->add_flag("--peers", show.peers, "one line per peer: endpoint, latest handshake, transfer");

  kestrune::ctl::ShowconfOptions showconf;
  auto* showconf_command =
      app.add_subcommand("showconf", "print a tunnel as a configuration file that up accepts once its keys are put in");
  showconf_command->add_option("IFNAME", showconf.name, "interface name")->required();

  kestrune::ctl::ListOptions list;
  auto* list_command = app.add_subcommand("list", "list the tunnels kestrune-service manages");
  list_command->add_flag("--json", list.json, "one JSON object");
  list_command->add_flag("--short", list.names_only, "the interface names alone, one per line");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return parse_failed(app, error, argc, argv);
  }
  const auto timeout = kestrune::base::parse_decimal<int>(timeout_text);
  if (!timeout || *timeout < min_timeout || *timeout > max_timeout) {
    return usage_error(
        fmt::format("--timeout expects whole seconds from {} to {}, got {}", min_timeout, max_timeout, timeout_text));
  }
  daemon.timeout = std::chrono::seconds(*timeout);
  if (!show_format.empty()) show.dump = true;
  if (static_cast<int>(show.json) + static_cast<int>(show.dump) + static_cast<int>(show.peers) > 1) {
    return usage_error("show takes one of --json, --dump and --peers");
  }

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
  if (showconf_command->parsed()) {
    showconf.daemon = daemon;
    return kestrune::ctl::run_showconf(showconf);
  }
  show.daemon = daemon;
  return kestrune::ctl::run_show(show);
}
