#include "service/server.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "service/accept_loop.hpp"
#include "service/connection_limits.hpp"
#include "service/control_socket.hpp"
#include "service/descriptor_limit.hpp"
#include "service/grpc/control_service.hpp"
#include "service/grpc/operator_service.hpp"
#include "service/logging/logging.hpp"
#include "service/socket_activation.hpp"

namespace kestrune::service {
namespace {

// Requests above 4 MiB are answered with the protocol's own status, so gRPC
// must let them through; this cap bounds what a hostile client can make the
// daemon buffer (beyond it gRPC answers RESOURCE_EXHAUSTED itself).
constexpr int receive_cap = 32 * 1024 * 1024;
constexpr std::size_t memory_quota = 512u * 1024 * 1024;

// Any longer period means "never again" in practice; the cap keeps the
// tick schedule (nanoseconds of the monotonic clock) far from overflow.
constexpr std::uint64_t longest_stats_period = 10ull * 365 * 24 * 3600;

std::unique_ptr<grpc::Server> build_server(ControlService& service, OperatorService& operator_service) {
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  builder.RegisterService(&operator_service);  // its paths go to it, every other to `service`
  builder.SetMaxReceiveMessageSize(receive_cap);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // Also applies to the connections the accept loop hands over by descriptor.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                             static_cast<int>(std::chrono::milliseconds(connection_idle_limit).count()));
  grpc::ResourceQuota quota("kestrune-service");
  quota.Resize(memory_quota);
  builder.SetResourceQuota(quota);
  return builder.BuildAndStart();
}

// The socket systemd handed over, else one prepared and bound here.
std::expected<UniqueFd, std::string> control_socket() {
  auto activated = adopt_activated_socket(socket_path);
  if (!activated) return std::unexpected(activated.error());
  if (*activated) return std::move(**activated);
  return open_control_socket(socket_path, socket_group);
}

}  // namespace

std::expected<UniqueFd, RunError> claim_control_socket() {
  SERVICE_DEBUG("Starting Kestrune interface management daemon");
  auto listener = control_socket();
  if (!listener) return std::unexpected(RunError{listener.error()});
  return std::move(*listener);
}

std::expected<void, RunError> run(Config config, UniqueFd listener, Runtime& runtime, HostWork& host_work,
                                  orvanel_nuvrel::HostContext& host) {
  ConnectionTable connections(ConnectionLimits::for_descriptor_limit(raise_descriptor_limit()));
  SERVICE_INFO("Kestrune daemon version {} started, listening on socket {}", version, socket_path);
  SERVICE_DEBUG("Kestrune daemon configuration: {}", config.debug());

  const auto daemon_service = std::make_shared<const DaemonService>(
      DaemonService{std::chrono::seconds(std::min(config.stats_period, longest_stats_period)), &host});
  ControlService service(daemon_service, runtime, host_work);
  OperatorService operator_service(std::make_shared<const RecordedTunnelCatalog>(host), host_device_reader(host),
                                   runtime, host_work);
  auto server = build_server(service, operator_service);
  if (!server) return std::unexpected(RunError{"failed to start the gRPC server"});
  notify_ready();
  if (auto served = accept_connections(listener.get(), *server, connections); !served) {
    return std::unexpected(RunError{served.error()});
  }
  return {};
}

}  // namespace kestrune::service
