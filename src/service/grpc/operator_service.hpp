#pragma once

// kestrune.operators.v1.OperatorService: the read-only calls for operators,
// served on the control socket beside client.DesktopDaemonService. gRPC
// dispatches its methods before the generic control service sees a path.
// The calls read the host, so they run on the runtime, never on gRPC's
// threads.

#include <memory>

#include "operator.grpc.pb.h"
#include "service/calls/operator_calls.hpp"
#include "service/calls/tunnel_catalog.hpp"
#include "service/runtime.hpp"

namespace kestrune::service {

class OperatorService final : public kestrune::operators::v1::OperatorService::CallbackService {
 public:
  OperatorService(std::shared_ptr<const TunnelCatalog> catalog, DeviceReader read, Runtime& runtime)
      : catalog_(std::move(catalog)), read_(std::move(read)), runtime_(runtime) {}

  grpc::ServerUnaryReactor* ListTunnels(grpc::CallbackServerContext* context,
                                        const kestrune::operators::v1::ListTunnelsRequest* request,
                                        kestrune::operators::v1::ListTunnelsResponse* response) override;
  grpc::ServerUnaryReactor* GetTunnel(grpc::CallbackServerContext* context,
                                      const kestrune::operators::v1::GetTunnelRequest* request,
                                      kestrune::operators::v1::Tunnel* response) override;

 private:
  std::shared_ptr<const TunnelCatalog> catalog_;
  DeviceReader read_;
  Runtime& runtime_;
};

}  // namespace kestrune::service
