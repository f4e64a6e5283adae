#include "service/grpc/operator_service.hpp"

#include <utility>

#include "service/calls/operator_calls.hpp"
#include "service/grpc/grpc_handoff.hpp"
#include "service/grpc/status_message.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {
namespace {

// Hands the reply back to gRPC from a runtime worker.
template <class Message>
void finish(grpc::ServerUnaryReactor* reactor, Message* response, std::expected<Message, CallStatus> result) {
  grpc::Status status = grpc::Status::OK;
  if (result) {
    *response = std::move(*result);
  } else {
    status = to_grpc_status(result.error());
  }
  handing_to_grpc(reactor);
  reactor->Finish(status);
}

}  // namespace

grpc::ServerUnaryReactor* OperatorService::ListTunnels(grpc::CallbackServerContext* context,
                                                       const kestrune::operators::v1::ListTunnelsRequest* /*request*/,
                                                       kestrune::operators::v1::ListTunnelsResponse* response) {
  auto* reactor = context->DefaultReactor();
  // The task holds its own reference to the catalog, so it doesn't depend on this service's
  // member.
  runtime_.spawn([catalog = catalog_, reactor, response] { finish(reactor, response, list_tunnels(*catalog)); });
  return reactor;
}

grpc::ServerUnaryReactor* OperatorService::GetTunnel(grpc::CallbackServerContext* context,
                                                     const kestrune::operators::v1::GetTunnelRequest* request,
                                                     kestrune::operators::v1::Tunnel* response) {
  auto* reactor = context->DefaultReactor();
  const bool queued =
      host_work_.reads().try_spawn([catalog = catalog_, read = read_, reactor, response, name = request->name()] {
        finish(reactor, response, get_tunnel(*catalog, read, name));
      });
  if (!queued) {
    auto text = busy_text(host_work_.reads());
    SERVICE_WARN("{}", text);
    reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, std::move(text)));
  }
  return reactor;
}

}  // namespace kestrune::service
