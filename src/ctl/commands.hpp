#pragma once

// The subcommands of kestrunectl: `up` and `down` call
// client.DesktopDaemonService (after asking the read-only
// kestrune.operators.v1.OperatorService what exists), `list`, `show` and
// `showconf` the operator service (and `show` then follows the statistics
// stream). Ctrl-C and SIGTERM end every wait (interrupt.hpp). They print their own diagnostics and return the
// process exit status (exit_status.hpp).

#include <chrono>
#include <string>

namespace kestrune::ctl {

// What every command needs to reach the daemon.
struct DaemonOptions {
  std::string socket = "/var/run/orvanel.socket";
  // How long each call waits for the daemon's answer (not the following
  // of `show`, which lasts until it is stopped).
  std::chrono::seconds timeout{20};
};

struct UpOptions {
  DaemonOptions daemon;
  std::string config;  // a file, or an interface name looked up in the search path
  std::string name;    // empty: the file's stem
  bool replace = false;
};
int run_up(const UpOptions& options);

struct DownOptions {
  DaemonOptions daemon;
  std::string config;  // an interface name or a file (whose stem names the interface)
};
int run_down(const DownOptions& options);

struct ShowOptions {
  DaemonOptions daemon;
  std::string name;  // empty: list the tunnels
  bool json = false;
  bool once = false;
  bool rates = false;
  bool dump = false;   // wg's tab-separated dump, once
  bool peers = false;  // one line per peer, once
};
int run_show(const ShowOptions& options);

struct ShowconfOptions {
  DaemonOptions daemon;
  std::string name;
};
int run_showconf(const ShowconfOptions& options);

struct ListOptions {
  DaemonOptions daemon;
  bool json = false;
  bool names_only = false;
};
int run_list(const ListOptions& options);

}  // namespace kestrune::ctl
