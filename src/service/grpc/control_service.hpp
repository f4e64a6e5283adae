#pragma once

// client.DesktopDaemonService as a generic service: dispatch by the exact
// method path, own decoding (for the protocol's exact statuses), and the
// handlers run on the runtime so that gRPC's threads never block.

#include <memory>

#include <grpcpp/generic/async_generic_service.h>

#include "service/calls/daemon_service.hpp"
#include "service/runtime.hpp"

namespace kestrune::service {

inline constexpr const char* create_interface_path = "/client.DesktopDaemonService/CreateInterface";
inline constexpr const char* remove_interface_path = "/client.DesktopDaemonService/RemoveInterface";
inline constexpr const char* read_interface_data_path = "/client.DesktopDaemonService/ReadInterfaceData";

class ControlService final : public grpc::CallbackGenericService {
 public:
  ControlService(std::shared_ptr<const DaemonService> service, Runtime& runtime)
      : service_(std::move(service)), runtime_(runtime) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

 private:
  std::shared_ptr<const DaemonService> service_;
  Runtime& runtime_;
};

}  // namespace kestrune::service
