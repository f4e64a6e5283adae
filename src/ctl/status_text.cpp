/*
 * Turns a gRPC status into one line of text. Two codes get advice that names the socket; the
 * others fall through to the code's name, its number and the server's message, if there is one.
 */
#include "ctl/status_text.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::ctl {

std::string status_code_name(grpc::StatusCode code) {
  // The position is the code's number, so the order must stay that of grpc::StatusCode: 0 is OK,
  // 13 INTERNAL, 16 UNAUTHENTICATED.
  constexpr std::array<std::string_view, 17> names{
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  // A negative code becomes a huge index here, so the one comparison below covers both ends of the
  // range.
  const auto index = static_cast<std::size_t>(code);
  return index < names.size() ? std::string(names[index]) : "UNKNOWN";
}

std::string status_text(const grpc::Status& status, const std::string& socket) {
  const auto code = status.error_code();
  if (code == grpc::StatusCode::UNAVAILABLE) {
    return fmt::format(
        "the daemon does not answer on {} ({}): check that kestrune-service is running "
        "(systemctl status kestrune-service)",
        socket, status.error_message());
  }
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return fmt::format(
        "the daemon did not answer on {} in time: check that kestrune-service is not stuck "
        "(systemctl status kestrune-service); --timeout sets how long to wait",
        socket);
  }
  const auto head = fmt::format("{} ({})", status_code_name(code), static_cast<int>(code));
  return status.error_message().empty() ? head : fmt::format("{}: {}", head, status.error_message());
}

}  // namespace kestrune::ctl
