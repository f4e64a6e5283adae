#pragma once

// How a call ends, in the daemon's own terms: the codes its calls answer
// with and the message the client reads. The gRPC layer maps it onto the
// protocol's status; nothing below that layer knows gRPC.

#include <cstdint>
#include <string>
#include <utility>

namespace kestrune::service {

struct CallStatus {
  enum class Code : std::uint8_t { Ok, Cancelled, InvalidArgument, NotFound, OutOfRange, Internal, Unimplemented };

  Code code = Code::Ok;
  std::string message;

  static CallStatus ok() { return {Code::Ok, {}}; }
  static CallStatus cancelled() { return {Code::Cancelled, {}}; }
  static CallStatus invalid_argument(std::string text) { return {Code::InvalidArgument, std::move(text)}; }
  static CallStatus not_found(std::string text) { return {Code::NotFound, std::move(text)}; }
  static CallStatus internal(std::string text) { return {Code::Internal, std::move(text)}; }

  bool is_ok() const { return code == Code::Ok; }
  bool operator==(const CallStatus&) const = default;
};

}  // namespace kestrune::service
