#pragma once

// Turns the one request message of a call into its protobuf class, with the
// control protocol's statuses for oversized and malformed messages.

#include <cstddef>
#include <expected>
#include <string>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "base/secret_string.hpp"
#include "service/grpc/wire_check.hpp"

namespace kestrune::service {

inline constexpr std::size_t request_size_limit = 4194304;

// The message's bytes in one piece: a create request holds a private key,
// so they are wiped when freed.
std::expected<base::SecretString, grpc::Status> request_bytes(const grpc::ByteBuffer& buffer);

template <class Message>
std::expected<Message, grpc::Status> decode_request(const grpc::ByteBuffer& buffer) {
  auto bytes = request_bytes(buffer);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto checked = check_wire(*Message::descriptor(), bytes->view()); !checked) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, checked.error().display()));
  }
  Message message;
  if (!message.ParseFromArray(bytes->view().data(), static_cast<int>(bytes->size()))) {
    // The wire check accepts only what the parser accepts; kept as a guard.
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: invalid message"));
  }
  return message;
}

}  // namespace kestrune::service
