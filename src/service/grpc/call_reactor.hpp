#pragma once

// The base of the control service's reactors. It states every hand-over to
// gRPC and back (grpc_handoff.hpp) so that no reactor has to remember to:
// each operation is marked right before it starts, each reaction right as it
// comes back; and the reactor deletes itself once gRPC is done with it.

#include <grpcpp/generic/async_generic_service.h>

#include "service/grpc/grpc_handoff.hpp"

namespace kestrune::service {

class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  void OnReadDone(bool ok) final {
    back_from_grpc(this);
    on_read_done(ok);
  }
  void OnWriteDone(bool ok) final {
    back_from_grpc(this);
    on_write_done(ok);
  }
  void OnCancel() final {
    back_from_grpc(this);
    on_cancel();
  }
  void OnDone() final {
    back_from_grpc(this);
    delete this;
  }

 protected:
  // The reactions, each after its mark.
  virtual void on_read_done(bool /*ok*/) {}
  virtual void on_write_done(bool /*ok*/) {}
  virtual void on_cancel() {}

  void start_read(grpc::ByteBuffer* request) {
    handing_to_grpc(this);
    StartRead(request);
  }
  void send_initial_metadata() {
    handing_to_grpc(this);
    StartSendInitialMetadata();
  }
  void start_write(const grpc::ByteBuffer* message) {
    handing_to_grpc(this);
    StartWrite(message);
  }
  void start_write_and_finish(const grpc::ByteBuffer* message, const grpc::Status& status) {
    handing_to_grpc(this);
    StartWriteAndFinish(message, grpc::WriteOptions(), status);
  }
  void finish(const grpc::Status& status) {
    handing_to_grpc(this);
    Finish(status);
  }
};

}  // namespace kestrune::service
