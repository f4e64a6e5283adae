#include "ctl/commands.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "client.grpc.pb.h"
#include "ctl/config_file.hpp"
#include "ctl/create_request.hpp"
#include "ctl/endpoint.hpp"
#include "ctl/show_format.hpp"
#include "ctl/signal_watcher.hpp"
#include "ctl/socket_check.hpp"
#include "ctl/status_text.hpp"

namespace kestrune::ctl {
namespace {

void complain(std::string_view text) { std::fputs(fmt::format("kestrunectl: {}\n", text).c_str(), stderr); }

// The stub for the daemon's socket, or nullptr once the reason has been told.
std::unique_ptr<client::DesktopDaemonService::Stub> connect(const std::string& socket) {
  if (const auto problem = socket_problem(socket)) {
    complain(*problem);
    return nullptr;
  }
  return client::DesktopDaemonService::NewStub(
      grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
}

int failed(const grpc::Status& status, const std::string& socket) {
  complain(status_text(status, socket));
  return 1;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

}  // namespace

int run_up(const UpOptions& options) {
  const std::string name = options.name.empty() ? default_interface_name(options.file) : options.name;
  if (!is_valid_interface_name(name)) {
    complain(
        fmt::format("'{}' is not a valid interface name (1 to 15 of letters, digits and _=+.-); "
                    "choose one with --name",
                    name));
    return 1;
  }
  const auto file = read_config_file(options.file, resolve_endpoint);
  if (!file) {
    complain(file.error().display());
    return 1;
  }
  auto stub = connect(options.socket);
  if (!stub) return 1;
  grpc::ClientContext context;
  client::Empty reply;
  const auto status = stub->CreateInterface(&context, create_request(*file, name), &reply);
  if (!status.ok()) return failed(status, options.socket);
  return 0;
}

int run_down(const DownOptions& options) {
  auto stub = connect(options.socket);
  if (!stub) return 1;
  grpc::ClientContext context;
  client::RemoveInterfaceRequest request;
  request.set_interface_name(options.name);
  client::Empty reply;
  const auto status = stub->RemoveInterface(&context, request, &reply);
  if (!status.ok()) return failed(status, options.socket);
  return 0;
}

int run_show(const ShowOptions& options) {
  auto stub = connect(options.socket);
  if (!stub) return 1;
  grpc::ClientContext context;
  SignalWatcher watcher([&context] { context.TryCancel(); });
  client::ReadInterfaceDataRequest request;
  request.set_interface_name(options.name);
  auto reader = stub->ReadInterfaceData(&context, request);
  const bool colour = !options.json && colour_wanted();
  client::InterfaceData update;
  bool first = true;
  while (reader->Read(&update)) {
    const std::string text = options.json ? format_update_json(options.name, update)
                                          : fmt::format("{}{}", first ? "" : "\n",
                                                        format_update_text(options.name, update, unix_now(), colour));
    first = false;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (options.once) {
      context.TryCancel();
      break;
    }
  }
  const auto status = reader->Finish();
  if (options.once && !first) return 0;
  if (watcher.signalled()) return 0;  // the user stopped it: not an error
  if (!status.ok()) return failed(status, options.socket);
  return 0;
}

}  // namespace kestrune::ctl
