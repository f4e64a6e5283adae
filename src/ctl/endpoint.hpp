#pragma once

// Endpoints as a WireGuard file writes them ("host:port", "[v6]:port") and
// their resolution to the numeric form the daemon accepts.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrune::ctl {

struct EndpointText {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool operator==(const EndpointText&) const = default;
};

// Splits "host:port" or "[host]:port"; the error says what is wrong.
std::expected<EndpointText, std::string> split_endpoint(std::string_view text);

// A numeric host is taken as it is; a name is looked up with getaddrinfo and
// its first address is used, as wg(8) does.
std::expected<std::string, std::string> resolve_endpoint(const std::string& host, std::uint16_t port);

}  // namespace kestrune::ctl
