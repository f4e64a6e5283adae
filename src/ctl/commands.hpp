#pragma once

// The three subcommands of kestrunectl, each one call of
// client.DesktopDaemonService. They print their own diagnostics and return
// the process exit status.

#include <string>

namespace kestrune::ctl {

struct UpOptions {
  std::string socket;
  std::string file;
  std::string name;  // empty: the file's stem
};
int run_up(const UpOptions& options);

struct DownOptions {
  std::string socket;
  std::string name;
};
int run_down(const DownOptions& options);

struct ShowOptions {
  std::string socket;
  std::string name;
  bool json = false;
  bool once = false;
};
int run_show(const ShowOptions& options);

}  // namespace kestrune::ctl
