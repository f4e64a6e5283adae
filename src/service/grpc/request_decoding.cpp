#include "service/grpc/request_decoding.hpp"

#include <vector>

#include <fmt/format.h>
#include <grpcpp/support/slice.h>

namespace kestrune::service {

std::expected<base::SecretString, grpc::Status> request_bytes(const grpc::ByteBuffer& buffer) {
  const auto length = buffer.Length();
  if (length > request_size_limit) {
    return std::unexpected(
        grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                     fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                 length, request_size_limit)));
  }
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return base::SecretString();
  // Reserved whole, so that growing leaves no copy behind; handed over (and
  // wiped here) as one secret.
  std::string bytes;
  bytes.reserve(length);
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return base::SecretString(std::move(bytes));
}

}  // namespace kestrune::service
