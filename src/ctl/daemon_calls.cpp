#include "ctl/daemon_calls.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "ctl/exit_status.hpp"
#include "ctl/socket_check.hpp"
#include "ctl/status_text.hpp"

namespace kestrune::ctl {

void complain(std::string_view text) { std::fputs(fmt::format("kestrunectl: {}\n", text).c_str(), stderr); }

DaemonCalls::DaemonCalls(const DaemonOptions& options, Interrupt& interrupt)
    : options_(&options),
      interrupt_(&interrupt),
      channel_(grpc::CreateChannel("unix:" + options.socket, grpc::InsecureChannelCredentials())),
      control_(client::DesktopDaemonService::NewStub(channel_)),
      operators_(operator_v1::OperatorService::NewStub(channel_)) {}

std::optional<DaemonCalls> DaemonCalls::connect(const DaemonOptions& options, Interrupt& interrupt) {
  if (const auto problem = socket_problem(options.socket)) {
    complain(*problem);
    return std::nullopt;
  }
  return DaemonCalls(options, interrupt);
}

// A call fails with DEADLINE_EXCEEDED when the daemon does not answer in
// time; a socket nobody listens on fails at once instead (UNAVAILABLE),
// which status_text explains.
std::unique_ptr<grpc::ClientContext> DaemonCalls::context() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + options_->timeout);
  return context;
}

std::expected<operator_v1::Tunnel, grpc::Status> DaemonCalls::get_tunnel(const std::string& name) {
  const auto call_context = context();
  const Interrupt::Call call(*interrupt_, *call_context);
  operator_v1::GetTunnelRequest request;
  request.set_name(name);
  operator_v1::Tunnel tunnel;
  const auto status = operators_->GetTunnel(call_context.get(), request, &tunnel);
  if (!status.ok()) return std::unexpected(status);
  return tunnel;
}

std::expected<operator_v1::ListTunnelsResponse, grpc::Status> DaemonCalls::list_tunnels() {
  const auto call_context = context();
  const Interrupt::Call call(*interrupt_, *call_context);
  operator_v1::ListTunnelsResponse list;
  const auto status = operators_->ListTunnels(call_context.get(), operator_v1::ListTunnelsRequest(), &list);
  if (!status.ok()) return std::unexpected(status);
  return list;
}

grpc::Status DaemonCalls::create(const client::CreateInterfaceRequest& request) {
  const auto call_context = context();
  const Interrupt::Call call(*interrupt_, *call_context);
  client::Empty reply;
  return control_->CreateInterface(call_context.get(), request, &reply);
}

grpc::Status DaemonCalls::remove(const std::string& name) {
  const auto call_context = context();
  const Interrupt::Call call(*interrupt_, *call_context);
  client::RemoveInterfaceRequest request;
  request.set_interface_name(name);
  client::Empty reply;
  return control_->RemoveInterface(call_context.get(), request, &reply);
}

std::unique_ptr<grpc::ClientReader<client::InterfaceData>> DaemonCalls::read_interface_data(
    grpc::ClientContext& context, const std::string& name) {
  client::ReadInterfaceDataRequest request;
  request.set_interface_name(name);
  return control_->ReadInterfaceData(&context, request);
}

bool DaemonCalls::interrupted_by(const grpc::Status& status) const {
  return status.error_code() == grpc::StatusCode::CANCELLED && interrupt_->interrupted();
}

int DaemonCalls::failed(const grpc::Status& status) const {
  if (interrupted_by(status)) {
    if (interrupt_->reader_gone() && interrupt_->exit_status() == 0) return exit_success;
    complain("interrupted");
    return interrupt_->exit_status();
  }
  complain(status_text(status, options_->socket));
  return exit_failure;
}

}  // namespace kestrune::ctl
