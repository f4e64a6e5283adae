#include "ctl/commands.hpp"

#include <unistd.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ctl/conf_format.hpp"
#include "ctl/config_file.hpp"
#include "ctl/config_search.hpp"
#include "ctl/daemon_calls.hpp"
#include "ctl/exit_status.hpp"
#include "ctl/follow.hpp"
#include "ctl/interrupt.hpp"
#include "ctl/output.hpp"
#include "ctl/peer_format.hpp"
#include "ctl/tunnel_format.hpp"

namespace kestrune::ctl {

namespace operator_v1 = kestrune::operators::v1;

int no_such_tunnel(const std::string& name) {
  complain(fmt::format("kestrune-service has no tunnel {} (kestrunectl list shows its tunnels)", name));
  return exit_failure;
}

int run_down(const DownOptions& options) {
  const auto choice = interface_of(options.config);
  if (const auto problem = interface_name_problem(choice.interface_name)) {
    complain(*problem);
    return exit_failure;
  }
  Interrupt interrupt;
  auto daemon = DaemonCalls::connect(options.daemon, interrupt);
  if (!daemon) return exit_failure;
  // An unknown name is told apart before anything is removed: the daemon
  // would refuse it as a failure of its own. A daemon without the operator
  // service is simply asked to remove.
  const auto known = daemon->get_tunnel(choice.interface_name);
  if (!known && known.error().error_code() == grpc::StatusCode::NOT_FOUND) {
    return no_such_tunnel(choice.interface_name);
  }
  if (!known && known.error().error_code() != grpc::StatusCode::UNIMPLEMENTED) return daemon->failed(known.error());
  const auto status = daemon->remove(choice.interface_name);
  return status.ok() ? exit_success : daemon->failed(status);
}

namespace {

// The tunnels `show --dump` and `show --peers` print: the one named, or all.
std::expected<std::vector<operator_v1::Tunnel>, int> tunnels_to_show(DaemonCalls& daemon, const std::string& name) {
  std::vector<std::string> names{name};
  if (name.empty()) {
    const auto list = daemon.list_tunnels();
    if (!list) return std::unexpected(daemon.failed(list.error()));
    names.clear();
    for (const auto& tunnel : list->tunnels()) names.push_back(tunnel.name());
  }
  std::vector<operator_v1::Tunnel> tunnels;
  for (const auto& each : names) {
    auto tunnel = daemon.get_tunnel(each);
    // A tunnel removed since the list was read is simply not shown.
    if (!tunnel && tunnel.error().error_code() == grpc::StatusCode::NOT_FOUND && name.empty()) continue;
    if (!tunnel && tunnel.error().error_code() == grpc::StatusCode::NOT_FOUND) {
      return std::unexpected(no_such_tunnel(each));
    }
    if (!tunnel) return std::unexpected(daemon.failed(tunnel.error()));
    tunnels.push_back(std::move(*tunnel));
  }
  return tunnels;
}

int show_per_peer(DaemonCalls& daemon, const ShowOptions& options) {
  const auto tunnels = tunnels_to_show(daemon, options.name);
  if (!tunnels) return tunnels.error();
  std::string text;
  if (options.dump) {
    for (const auto& tunnel : *tunnels) text += format_tunnel_dump(tunnel, options.name.empty());
  } else {
    text = format_peer_table(*tunnels, unix_now());
  }
  return exit_status_after(write_output(text));
}

}  // namespace

int run_show(const ShowOptions& options) {
  if (options.name.empty() && !options.dump && !options.peers) {
    return run_list(ListOptions{.daemon = options.daemon, .json = options.json});
  }
  Interrupt interrupt(output_is_pipe() ? STDOUT_FILENO : -1);
  auto daemon = DaemonCalls::connect(options.daemon, interrupt);
  if (!daemon) return exit_failure;
  if (options.dump || options.peers) return show_per_peer(*daemon, options);
  const auto tunnel = daemon->get_tunnel(options.name);
  if (!tunnel) {
    if (tunnel.error().error_code() == grpc::StatusCode::NOT_FOUND) return no_such_tunnel(options.name);
    return daemon->failed(tunnel.error());
  }
  const auto written = write_output(options.json ? format_tunnel_json(*tunnel)
                                                 : format_tunnel_text(*tunnel, unix_now(), colour_wanted()));
  if (written != WriteResult::Written) return exit_status_after(written);
  if (options.once) return exit_success;
  return follow(*daemon, options);
}

int run_showconf(const ShowconfOptions& options) {
  Interrupt interrupt(output_is_pipe() ? STDOUT_FILENO : -1);
  auto daemon = DaemonCalls::connect(options.daemon, interrupt);
  if (!daemon) return exit_failure;
  const auto tunnel = daemon->get_tunnel(options.name);
  if (!tunnel) {
    if (tunnel.error().error_code() == grpc::StatusCode::NOT_FOUND) return no_such_tunnel(options.name);
    return daemon->failed(tunnel.error());
  }
  return exit_status_after(write_output(format_tunnel_conf(*tunnel)));
}

int run_list(const ListOptions& options) {
  Interrupt interrupt;
  auto daemon = DaemonCalls::connect(options.daemon, interrupt);
  if (!daemon) return exit_failure;
  const auto list = daemon->list_tunnels();
  if (!list) return daemon->failed(list.error());
  const auto text = options.json         ? format_tunnel_list_json(*list)
                    : options.names_only ? format_tunnel_names(*list)
                                         : format_tunnel_list_text(*list, unix_now());
  return exit_status_after(write_output(text));
}

}  // namespace kestrune::ctl
