#pragma once

// The daemon's two services on one connection, each call bounded by
// --timeout and cancelled by Ctrl-C (interrupt.hpp): `client.
// DesktopDaemonService` changes tunnels, the read-only
// `kestrune.operators.v1.OperatorService` reads them.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "client.grpc.pb.h"
#include "ctl/commands.hpp"
#include "ctl/interrupt.hpp"
#include "operator.grpc.pb.h"

namespace kestrune::ctl {

namespace operator_v1 = kestrune::operators::v1;

// "kestrunectl: text" on standard error.
void complain(std::string_view text);
// Tells that the daemon manages no tunnel `name`, as `show` and `down` say it; answers 1.
int no_such_tunnel(const std::string& name);

class DaemonCalls {
 public:
  // The stubs for the daemon's socket, or nullopt once the reason (a
  // missing socket, a user outside the group) has been told.
  static std::optional<DaemonCalls> connect(const DaemonOptions& options, Interrupt& interrupt);

  // NOT_FOUND for a name the daemon does not manage.
  std::expected<operator_v1::Tunnel, grpc::Status> get_tunnel(const std::string& name);
  std::expected<operator_v1::ListTunnelsResponse, grpc::Status> list_tunnels();
  grpc::Status create(const client::CreateInterfaceRequest& request);
  grpc::Status remove(const std::string& name);
  // The statistics stream of `name`: the caller reads it, Ctrl-C cancels it.
  std::unique_ptr<grpc::ClientReader<client::InterfaceData>> read_interface_data(grpc::ClientContext& context,
                                                                                 const std::string& name);

  // Tells a failed call's status and answers the exit status: 1, or the
  // interruption's status when Ctrl-C cancelled the call (0, silently, when
  // the output's reader went away).
  int failed(const grpc::Status& status) const;
  // Whether `status` is the cancellation of an interrupted call.
  bool interrupted_by(const grpc::Status& status) const;

  Interrupt& interrupt() const { return *interrupt_; }
  const DaemonOptions& options() const { return *options_; }

 private:
  DaemonCalls(const DaemonOptions& options, Interrupt& interrupt);
  std::unique_ptr<grpc::ClientContext> context() const;

  const DaemonOptions* options_;
  Interrupt* interrupt_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<client::DesktopDaemonService::Stub> control_;
  std::unique_ptr<operator_v1::OperatorService::Stub> operators_;
};

}  // namespace kestrune::ctl
