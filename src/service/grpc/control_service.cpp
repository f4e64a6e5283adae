#include "service/grpc/control_service.hpp"

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include <grpcpp/support/slice.h>

#include "base/decimal.hpp"
#include "base/unix_socket.hpp"
#include "service/calls/handlers.hpp"
#include "service/calls/stream_opening.hpp"
#include "service/calls/stream_sink.hpp"
#include "service/grpc/call_reactor.hpp"
#include "service/grpc/request_decoding.hpp"
#include "service/grpc/runtime_clock.hpp"
#include "service/grpc/status_message.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {
namespace {

const grpc::Status missing_request(grpc::StatusCode::INTERNAL, "Missing request message.");

// Connections are handed to gRPC as file descriptors, so the peer is
// "fd:N": the kernel says who is on the other end.
void log_caller(const grpc::GenericCallbackServerContext& context) {
  if (!enabled(Level::Debug, service_target)) return;
  const std::string peer = context.peer();
  constexpr std::string_view prefix = "fd:";
  const std::optional<int> fd = std::string_view(peer).starts_with(prefix)
                                    ? base::parse_decimal<int>(std::string_view(peer).substr(prefix.size()))
                                    : std::nullopt;
  const auto credentials = fd ? base::peer_credentials(*fd) : std::unexpected(EBADF);
  if (!credentials) {
    emit(Level::Debug, service_target, "Control call received", {{"method", context.method()}, {"peer", peer}});
    return;
  }
  emit(Level::Debug, service_target, "Control call received",
       {{"method", context.method()},
        {"pid", std::int64_t{credentials->pid}},
        {"uid", std::uint64_t{credentials->uid}},
        {"gid", std::uint64_t{credentials->gid}}});
}

class UnimplementedCall final : public CallReactor {
 public:
  UnimplementedCall() { finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
};

// A unary call: one request message in, the empty reply or a status out.
// It changes the host, so it runs on the pool for host changes; with that
// pool's queue full it is answered UNAVAILABLE at once.
class UnaryCall final : public CallReactor {
 public:
  using Serve = grpc::Status (*)(orvanel_nuvrel::HostContext& host, const grpc::ByteBuffer& request);

  UnaryCall(Runtime& changes, orvanel_nuvrel::HostContext& host, Serve serve)
      : changes_(changes), host_(host), serve_(serve) {
    start_read(&request_);
  }

 private:
  void on_read_done(bool ok) override {
    if (!ok) {
      finish(missing_request);
      return;
    }
    const bool queued = changes_.try_spawn([this] {
      const auto status = serve_(host_, request_);
      if (status.ok()) {
        start_write_and_finish(&reply_, grpc::Status::OK);
      } else {
        finish(status);
      }
    });
    if (!queued) {
      auto text = busy_text(changes_);
      SERVICE_WARN("{}", text);
      finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, std::move(text)));
    }
  }

  Runtime& changes_;
  orvanel_nuvrel::HostContext& host_;
  Serve serve_;
  grpc::ByteBuffer request_;
  grpc::Slice empty_;
  // One empty slice makes a valid message of zero bytes, which is how protobuf encodes a message
  // with no fields set; a default-constructed buffer would not be valid to send. It must be
  // declared after the slice it is built from.
  grpc::ByteBuffer reply_{&empty_, 1};
};

grpc::Status serve_create_interface(orvanel_nuvrel::HostContext& host, const grpc::ByteBuffer& body) {
  auto request = decode_request<client::CreateInterfaceRequest>(body);
  if (!request) return request.error();
  return to_grpc_status(create_interface(host, std::move(*request)));
}

grpc::Status serve_remove_interface(orvanel_nuvrel::HostContext& host, const grpc::ByteBuffer& body) {
  auto request = decode_request<client::RemoveInterfaceRequest>(body);
  if (!request) return request.error();
  return to_grpc_status(remove_interface(host, *request));
}

// ReadInterfaceData: answers a status at once, or opens the stream and
// hands it to a statistics collector, which writes into it as its sink. The
// stream is opened on the call workers; the collector reads the device on
// the pool for device reads.
class StatisticsCall final : public CallReactor, public StreamSink {
 public:
  StatisticsCall(Runtime& runtime, Runtime& reads, orvanel_nuvrel::HostContext& host, std::chrono::seconds period)
      : runtime_(runtime), reads_(reads), host_(host), period_(period) {
    start_read(&request_);
  }

  // gRPC reads the buffer until the write is reported done, so it lives in a member. Replacing it
  // here relies on the sink's rule of one write at a time.
  void push(std::string message) override {
    const grpc::Slice slice(message);
    write_buffer_ = grpc::ByteBuffer(&slice, 1);
    start_write(&write_buffer_);
  }

  // This overload hides the base's finish for a gRPC status; the using declaration below brings it
  // back for this class's own early exits.
  void finish(CallStatus status) override { CallReactor::finish(to_grpc_status(status)); }

 private:
  using CallReactor::finish;

  void on_read_done(bool ok) override {
    if (!ok) {
      finish(missing_request);
      return;
    }
    runtime_.spawn([this] { open_stream(); });
  }

  void on_write_done(bool ok) override {
    // gRPC is done with the message; an open stream keeps no copy of it.
    write_buffer_.Clear();
    collector()->on_write_done(ok);
  }

  void on_cancel() override {
    std::shared_ptr<StatisticsCollector> attached;
    {
      const std::lock_guard lock(mutex_);
      // A cancel may come while the stream is still being opened; the flag keeps it for
      // attach_and_start to deliver.
      cancelled_ = true;
      attached = collector_;
    }
    // Called after the lock is released, so no collector code runs under this mutex.
    if (attached) attached->on_cancel();
  }

  void open_stream() {
    auto request = decode_request<client::ReadInterfaceDataRequest>(request_);
    request_.Clear();  // read once; an open stream keeps no copy of it
    if (!request) {
      finish(request.error());
      return;
    }
    auto started = open_statistics_stream(host_, *request, std::make_shared<RuntimeClock>(reads_), *this, period_);
    if (!started) {
      finish(to_grpc_status(started.error()));
      return;
    }
    attach_and_start(std::move(*started));
  }

  void attach_and_start(std::shared_ptr<StatisticsCollector> started) {
    bool cancelled = false;
    {
      // Storing the collector and reading the flag under one lock means no cancel is lost: an
      // earlier one is seen here, a later one finds the collector attached.
      const std::lock_guard lock(mutex_);
      collector_ = started;
      cancelled = cancelled_;
    }
    // Sent now, so the client learns that the stream is open without waiting for a first message.
    send_initial_metadata();
    // Only locals are used from here on, because the collector may finish the call, and the
    // reactor may be deleted, before this function returns.
    started->start();
    if (cancelled) started->on_cancel();
  }

  std::shared_ptr<StatisticsCollector> collector() {
    const std::lock_guard lock(mutex_);
    return collector_;
  }

  Runtime& runtime_;
  Runtime& reads_;
  orvanel_nuvrel::HostContext& host_;
  const std::chrono::seconds period_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer write_buffer_;  // the one write in flight
  std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<StatisticsCollector> collector_;
};

}  // namespace

grpc::ServerGenericBidiReactor* ControlService::CreateReactor(grpc::GenericCallbackServerContext* context) {
  log_caller(*context);
  const auto& method = context->method();
  auto& host = *service_->host;
  if (method == create_interface_path) return new UnaryCall(host_work_.changes(), host, serve_create_interface);
  if (method == remove_interface_path) return new UnaryCall(host_work_.changes(), host, serve_remove_interface);
  if (method == read_interface_data_path)
    return new StatisticsCall(runtime_, host_work_.reads(), host, service_->stats_period);
  return new UnimplementedCall;
}

}  // namespace kestrune::service
