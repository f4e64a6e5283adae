// A gRPC server that serves nothing on a Unix socket: the memory baselines
// the daemon's own footprint is compared with. Same gRPC library, same
// build flags. Built four times:
// - bare_grpc_server: a callback generic service, here the default one that
//   answers every call UNIMPLEMENTED (gRPC starts no server without any
//   service to poll); gRPC alone;
// - bare_protocol_server (BARE_WITH_PROTOCOL): the control protocol's
//   generated service, every method left UNIMPLEMENTED; gRPC with protobuf
//   and the same generated protocol code the daemon links, as any gRPC C++
//   server of this protocol would be built;
// - bare_library_server (BARE_WITH_PROTOCOL and BARE_WITH_DAEMON_LIBRARIES):
//   the same, with the other libraries the daemon loads when it starts
//   (libsystemd, libmnl, fmt) loaded too: what a server of this protocol
//   built on the daemon's libraries holds before it does anything;
// - bare_stream_server (BARE_WITH_PROTOCOL and BARE_STREAMING): the
//   protocol's service with ReadInterfaceData answered by a stream that
//   sends one empty message and then stays open until the client leaves:
//   what gRPC itself holds for an open stream, with nothing of the daemon's.
//
//   bare_grpc_server <socket path>

#include <cstdio>
#include <memory>
#include <string>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#ifdef BARE_WITH_PROTOCOL
#include "client.grpc.pb.h"
#endif

#ifdef BARE_WITH_DAEMON_LIBRARIES
#include <libmnl/libmnl.h>
#include <systemd/sd-daemon.h>

#include <fmt/format.h>
#endif

#ifdef BARE_STREAMING
namespace {

class OpenStream final : public grpc::ServerWriteReactor<client::InterfaceData> {
 public:
  OpenStream() { StartWrite(&message_); }
  void OnWriteDone(bool /*ok*/) override {}
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }

 private:
  client::InterfaceData message_;
};

class StreamingService final : public client::DesktopDaemonService::CallbackService {
  grpc::ServerWriteReactor<client::InterfaceData>* ReadInterfaceData(
      grpc::CallbackServerContext* /*context*/, const client::ReadInterfaceDataRequest* /*request*/) override {
    return new OpenStream();
  }
};

}  // namespace
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bare_grpc_server <socket path>\n", stderr);
    return 2;
  }
#if defined(BARE_STREAMING)
  StreamingService nothing;
  grpc::ServerBuilder builder;
  builder.RegisterService(&nothing);
#elif defined(BARE_WITH_PROTOCOL)
  client::DesktopDaemonService::CallbackService nothing;
  grpc::ServerBuilder builder;
  builder.RegisterService(&nothing);
#else
  grpc::CallbackGenericService nothing;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&nothing);
#endif
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fputs("failed to start the gRPC server\n", stderr);
    return 1;
  }
#ifdef BARE_WITH_DAEMON_LIBRARIES
  // One function of each library is referred to, so that each is loaded
  // whatever the linker's --as-needed; none of them is called.
  [[maybe_unused]] auto* volatile systemd = &sd_listen_fds;
  [[maybe_unused]] auto* volatile mnl = &mnl_socket_open;
  fmt::print("listening\n");
#else
  std::puts("listening");
#endif
  std::fflush(stdout);
  server->Wait();
  return 0;
}
