#include "service/server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "base/os_error.hpp"
#include "service/control_socket.hpp"
#include "service/grpc/control_service.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {
namespace {

using base::os_error_text;

// Requests above 4 MiB are answered with the protocol's own status, so gRPC
// must let them through; this cap bounds what a hostile client can make the
// daemon buffer (beyond it gRPC answers RESOURCE_EXHAUSTED itself).
constexpr int receive_cap = 32 * 1024 * 1024;
constexpr std::size_t memory_quota = 512u * 1024 * 1024;

// Any longer period means "never again" in practice; the cap keeps the
// tick schedule (nanoseconds of the monotonic clock) far from overflow.
constexpr std::uint64_t longest_stats_period = 10ull * 365 * 24 * 3600;

std::unique_ptr<grpc::Server> build_server(ControlService& service) {
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  builder.SetMaxReceiveMessageSize(receive_cap);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  grpc::ResourceQuota quota("kestrune-service");
  quota.Resize(memory_quota);
  builder.SetResourceQuota(quota);
  return builder.BuildAndStart();
}

bool transient_accept_error(int error) {
  switch (error) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

// Accepts for as long as the process lives; every connection becomes a
// gRPC transport of its own (gRPC needs the descriptor non-blocking).
std::expected<void, RunError> serve(int listener, grpc::Server& server) {
  while (true) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return std::unexpected(RunError{os_error_text(errno)});
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection >= 0) {
      grpc::AddInsecureChannelFromFd(&server, connection);
      continue;
    }
    const int error = errno;
    if (!transient_accept_error(error)) return std::unexpected(RunError{os_error_text(error)});
    // Out of descriptors or memory: give the running calls a moment.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

std::expected<void, RunError> run(Config config, Runtime& runtime) {
  SERVICE_DEBUG("Starting Kestrune interface management daemon");
  auto listener = open_control_socket(socket_path, socket_group);
  if (!listener) return std::unexpected(RunError{listener.error()});
  SERVICE_INFO("Kestrune daemon version {} started, listening on socket {}", version, socket_path);
  SERVICE_DEBUG("Kestrune daemon configuration: {}", config.debug());

  const auto daemon_service = std::make_shared<const DaemonService>(
      DaemonService{std::chrono::seconds(std::min(config.stats_period, longest_stats_period))});
  ControlService service(daemon_service, runtime);
  auto server = build_server(service);
  if (!server) return std::unexpected(RunError{"failed to start the gRPC server"});
  return serve(listener->get(), *server);
}

}  // namespace kestrune::service
