/*
 * Flattens a request's byte buffer into one contiguous string, so that decode_request can run the
 * wire check and the parser over the same bytes.
 */
#include "service/grpc/request_decoding.hpp"

#include <vector>

#include <fmt/format.h>
#include <grpcpp/support/slice.h>

namespace kestrune::service {

std::expected<std::string, grpc::Status> request_bytes(const grpc::ByteBuffer& buffer) {
  const auto length = buffer.Length();
  // Tested before anything is copied. Exactly 4194304 bytes still pass; 4194305 are refused.
  if (length > request_size_limit) {
    return std::unexpected(
        grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                     fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                 length, request_size_limit)));
  }
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(length);
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

}  // namespace kestrune::service
