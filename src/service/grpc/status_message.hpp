#pragma once

// The message of a status the daemon answers. A failure's text may quote
// the client's input (an endpoint or allowed-IP text as received); it is
// bounded here, the one place where call statuses become gRPC's, so that
// no answer echoes megabytes back and every answer fits in the trailers.

#include <cstddef>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "common/capped_text.hpp"
#include "service/calls/call_status.hpp"

namespace kestrune::service {

inline constexpr std::size_t max_status_message = 1024;

inline std::string status_message(std::string_view text) {
  return std::string(text::CappedText(text, max_status_message).view());
}

inline grpc::StatusCode to_grpc_code(CallStatus::Code code) {
  switch (code) {
    case CallStatus::Code::Ok: return grpc::StatusCode::OK;
    case CallStatus::Code::Cancelled: return grpc::StatusCode::CANCELLED;
    case CallStatus::Code::InvalidArgument: return grpc::StatusCode::INVALID_ARGUMENT;
    case CallStatus::Code::NotFound: return grpc::StatusCode::NOT_FOUND;
    case CallStatus::Code::OutOfRange: return grpc::StatusCode::OUT_OF_RANGE;
    case CallStatus::Code::Internal: return grpc::StatusCode::INTERNAL;
    case CallStatus::Code::Unimplemented: return grpc::StatusCode::UNIMPLEMENTED;
  }
  return grpc::StatusCode::UNKNOWN;
}

inline grpc::Status to_grpc_status(const CallStatus& status) {
  return {to_grpc_code(status.code), status_message(status.message)};
}

}  // namespace kestrune::service
