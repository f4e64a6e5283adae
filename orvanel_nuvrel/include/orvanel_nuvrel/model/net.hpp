#pragma once

// Addresses: an IPv4 or IPv6 address, a socket address, an address with prefix.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanel_nuvrel {

enum class IpFamily : std::uint8_t { V4, V6 };

class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(const std::array<std::uint8_t, 4>& octets);
  static IpAddr v6(const std::array<std::uint8_t, 16>& octets);

  // IPv4 dotted decimal, else IPv6 standard text form (no brackets,
  // prefix or zone); nullopt for anything else.
  static std::optional<IpAddr> parse(std::string_view text);

  IpFamily family() const { return family_; }
  bool is_v4() const { return family_ == IpFamily::V4; }
  bool is_v6() const { return family_ == IpFamily::V6; }
  // 4 bytes for IPv4, 16 for IPv6, network order.
  std::span<const std::uint8_t> octets() const;
  bool is_unspecified() const;

  std::string display() const;  // dotted decimal / compressed IPv6
  std::string debug() const { return display(); }

  auto operator<=>(const IpAddr&) const = default;

 private:
  IpFamily family_ = IpFamily::V4;
  std::array<std::uint8_t, 16> octets_{};  // IPv4 uses the first 4
};

// An IP address and port; IPv6 keeps its flow info and scope id as the
// kernel reports them.
struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  // "a.b.c.d:port" or "[v6]:port", numeric only, port 0..65535.
  static std::optional<SocketAddr> parse(std::string_view text);

  std::string display() const;  // same forms ("[v6%scope]:port" when scoped)
  std::string debug() const { return display(); }
  bool operator==(const SocketAddr&) const = default;
};

struct IpAddrParseError {
  std::string display() const { return "IP address/mask parse error"; }
  std::string debug() const { return "IpAddrParseError"; }
  bool operator==(const IpAddrParseError&) const = default;
};

struct IpAddrMask {
  IpAddr ip;          // as written: host bits are kept
  std::uint8_t cidr;  // at most 32 (IPv4) or 128 (IPv6)

  static std::expected<IpAddrMask, IpAddrParseError> parse(std::string_view text);

  // The network it names: the address with every host bit cleared
  // (198.51.100.77/24 gives 198.51.100.0/24), as the kernel routes it.
  IpAddrMask network() const;

  std::string display() const;  // "{ip}/{cidr}"
  std::string debug() const;    // IpAddrMask { ip: 10.0.0.1, cidr: 24 }
  auto operator<=>(const IpAddrMask&) const = default;
};

}  // namespace orvanel_nuvrel

template <>
struct std::hash<orvanel_nuvrel::IpAddr> {
  std::size_t operator()(const orvanel_nuvrel::IpAddr& addr) const noexcept;
};

template <>
struct std::hash<orvanel_nuvrel::IpAddrMask> {
  std::size_t operator()(const orvanel_nuvrel::IpAddrMask& mask) const noexcept;
};
