#pragma once

// kestrune.operators.v1.OperatorService: the read-only calls for operators,
// served on the control socket beside client.DesktopDaemonService. gRPC
// dispatches its methods before the generic control service sees a path.
// They run off gRPC's threads: the list (the records in memory) on the call
// workers, a tunnel's device read on the pool for device reads
// (host_work.hpp), so that a stopped device never holds a call worker.

#include <memory>

#include "operator.grpc.pb.h"
#include "service/calls/operator_calls.hpp"
#include "service/calls/tunnel_catalog.hpp"
#include "service/host_work.hpp"
#include "service/runtime.hpp"

namespace kestrune::service {

class OperatorService final : public kestrune::operators::v1::OperatorService::CallbackService {
 public:
  OperatorService(std::shared_ptr<const TunnelCatalog> catalog, DeviceReader read, Runtime& runtime,
                  HostWork& host_work)
      : catalog_(std::move(catalog)), read_(std::move(read)), runtime_(runtime), host_work_(host_work) {}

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
  HostWork& host_work_;
};

}  // namespace kestrune::service
