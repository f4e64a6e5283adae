#pragma once

// client.DesktopDaemonService as a generic service: dispatch by the exact
// method path, own decoding (for the protocol's exact statuses), and the
// handlers run off gRPC's threads so that these never block: creates and
// removes on the pool for host changes, statistics reads on the pool for
// device reads (host_work.hpp), the rest on the call workers.

#include <memory>

#include <grpcpp/generic/async_generic_service.h>

#include "service/calls/daemon_service.hpp"
#include "service/host_work.hpp"
#include "service/runtime.hpp"

namespace kestrune::service {

inline constexpr const char* create_interface_path = "/client.DesktopDaemonService/CreateInterface";
inline constexpr const char* remove_interface_path = "/client.DesktopDaemonService/RemoveInterface";
inline constexpr const char* read_interface_data_path = "/client.DesktopDaemonService/ReadInterfaceData";

class ControlService final : public grpc::CallbackGenericService {
 public:
  ControlService(std::shared_ptr<const DaemonService> service, Runtime& runtime, HostWork& host_work)
      : service_(std::move(service)), runtime_(runtime), host_work_(host_work) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  std::shared_ptr<const DaemonService> service_;
  Runtime& runtime_;
  HostWork& host_work_;
};

}  // namespace kestrune::service
