/*
 * Works in two steps: split_endpoint checks the written form and separates host from port without
 * any lookup, then resolve_endpoint turns the host into an address and joins the port back on.
 * Both report a failure as text through std::expected, and neither keeps state between calls. A
 * lookup with getaddrinfo may block on the network.
 */
#include "ctl/endpoint.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/decimal.hpp"
#include "ctl/shown_text.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace kestrune::ctl {
namespace {

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  const auto value = base::parse_decimal<std::uint16_t>(text);
  // 0 fits the type, yet is refused as a port.
  if (!value || *value == 0) return std::unexpected("the port must be a number from 1 to 65535");
  return *value;
}

std::string numeric_endpoint(const orvanel_nuvrel::IpAddr& ip, std::uint16_t port) {
  return orvanel_nuvrel::SocketAddr{.ip = ip, .port = port}.display();
}

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

std::expected<EndpointText, std::string> split_endpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected("'[' without ']'");
    // For "[fe80::1]:51820", close is 8, so the host is the 7 characters from index 1 and rest is
    // ":51820".
    host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return std::unexpected("expected ':port' after ']'");
    port = rest.substr(1);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("expected host:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The last colon was taken as the separator, so "fe80::1:51820" leaves "fe80::1" as host.
    // Whether the end was meant as a port is ambiguous, hence the brackets.
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected("an IPv6 address needs brackets: [address]:port");
    }
  }
  if (host.empty()) return std::unexpected("the host is empty");
  for (const char c : host) {
    // The cast keeps bytes above 0x7F from counting as negative where char is signed. A NUL is
    // refused too; it would cut the host short at c_str().
    if (static_cast<unsigned char>(c) <= ' ' || c == '[' || c == ']' || c == '/') {
      return std::unexpected("the host holds an invalid character");
    }
  }
  auto number = parse_port(port);
  if (!number) return std::unexpected(number.error());
  return EndpointText{.host = std::string(host), .port = *number};
}

std::expected<std::string, std::string> resolve_endpoint(const std::string& host, std::uint16_t port) {
  if (const auto ip = orvanel_nuvrel::IpAddr::parse(host)) return numeric_endpoint(*ip, port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* raw = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  if (status != 0) {
    return std::unexpected("cannot resolve " + quoted(host) + ": " + gai_strerror(status));
  }
  // Owns the list from here on, so the returns inside the loop free it as well.
  const std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in address{};
      std::memcpy(&address, entry->ai_addr, sizeof address);
      std::array<std::uint8_t, 4> octets{};
      // The address is held in network byte order, so its bytes in memory are the octets in
      // written order.
      std::memcpy(octets.data(), &address.sin_addr, octets.size());
      return numeric_endpoint(orvanel_nuvrel::IpAddr::v4(octets), port);
    }
    if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 address{};
      std::memcpy(&address, entry->ai_addr, sizeof address);
      std::array<std::uint8_t, 16> octets{};
      std::memcpy(octets.data(), &address.sin6_addr, octets.size());
      return numeric_endpoint(orvanel_nuvrel::IpAddr::v6(octets), port);
    }
  }
  return std::unexpected(quoted(host) + " has no IPv4 or IPv6 address");
}

}  // namespace kestrune::ctl
