/*
 * Parses, prints and hashes IP addresses and address/prefix pairs, and parses and prints socket
 * addresses. The socket and prefix parsers split off their suffix and hand the rest to
 * IpAddr::parse(), where inet_pton decides the family. An address keeps its octets in one 16-byte
 * array, of which IPv4 uses the first four, so code that handles either family goes through
 * octets() to get the right length. A failed parse gives an empty optional or an error without
 * detail.
 */
#include "orvanel_nuvrel/model/net.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/decimal.hpp"

namespace orvanel_nuvrel {
namespace {

// Longest IPv6 text inet_pton can accept: eight four-digit groups, or six
// and a dotted quad (45 characters).
constexpr std::size_t max_address_text = 45;

// Runs inet_pton on a NUL-terminated copy; refuses embedded NULs and texts
// too long to be an address.
bool text_to_address(int family, std::string_view text, void* out) {
  if (text.size() > max_address_text || text.find('\0') != std::string_view::npos) return false;
  char buffer[max_address_text + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return inet_pton(family, buffer, out) == 1;
}

// RFC 5952: lower-case groups without leading zeros, the longest run of two
// or more zero groups (the first of equals) shortened to "::", and an
// IPv4-mapped address written with its dotted quad.
std::string ipv6_text(std::span<const std::uint8_t> octets) {
  std::array<unsigned, 8> groups{};
  // Joins two octets in network order: 0x20 and 0x01 make the group 0x2001.
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = unsigned{octets[2 * i]} << 8 | octets[2 * i + 1];

  const bool ipv4_mapped =
      std::all_of(groups.begin(), groups.begin() + 5, [](unsigned g) { return g == 0; }) && groups[5] == 0xFFFF;
  if (ipv4_mapped) return fmt::format("::ffff:{}.{}.{}.{}", octets[12], octets[13], octets[14], octets[15]);

  // groups.size() stands for "no run", an index the printing loop never reaches.
  std::size_t best_start = groups.size();
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    // Strictly greater, so the first of two equal runs wins: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1.
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  // A lone zero group is printed as 0, so 2001:db8:0:1:1:1:1:1 stays as it is.
  if (best_length < 2) best_start = groups.size();

  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == best_start) {
      out += "::";
      // Skips all but the last group of the run; the loop's own ++i steps over that one.
      i += best_length - 1;
      continue;
    }
    // No separator at the start or right after "::", which already supplies it. Eight zero groups
    // therefore give just "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

// Sets no family, so it relies on a default IpAddr being IPv4.
IpAddr IpAddr::v4(const std::array<std::uint8_t, 4>& octets) {
  IpAddr addr;
  std::copy(octets.begin(), octets.end(), addr.octets_.begin());
  return addr;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddr addr;
  addr.family_ = IpFamily::V6;
  addr.octets_ = octets;
  return addr;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // glibc's inet_pton takes exactly four decimal parts and refuses leading
  // zeros, so "010.0.0.1" is neither octal nor accepted.
  std::array<std::uint8_t, 4> v4_octets{};
  if (text_to_address(AF_INET, text, v4_octets.data())) return v4(v4_octets);
  std::array<std::uint8_t, 16> v6_octets{};
  if (text_to_address(AF_INET6, text, v6_octets.data())) return v6(v6_octets);
  return std::nullopt;
}

// The span views this object's own array, so it must not outlive the address.
std::span<const std::uint8_t> IpAddr::octets() const {
  return std::span<const std::uint8_t>(octets_).first(is_v4() ? 4 : 16);
}

bool IpAddr::is_unspecified() const {
  const auto bytes = octets();
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string IpAddr::display() const {
  if (is_v6()) return ipv6_text(octets());
  return fmt::format("{}.{}.{}.{}", octets_[0], octets_[1], octets_[2], octets_[3]);
}

// Splits at the last colon, as an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]" and
// port 8080. A scope id inside the brackets is refused, because inet_pton takes none.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = kestrune::base::parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;

  const std::string_view host = text.substr(0, colon);
  // The size is tested first because front() and back() must not be called on an empty host, as in
  // ":80".
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const auto ip = IpAddr::parse(bracketed ? host.substr(1, host.size() - 2) : host);
  // IPv6 only in brackets, IPv4 only without.
  if (!ip || ip->is_v6() != bracketed) return std::nullopt;
  return SocketAddr{.ip = *ip, .port = *port};
}

std::string SocketAddr::display() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.display(), port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.display(), scope_id, port);
  return fmt::format("[{}]:{}", ip.display(), port);
}

std::expected<IpAddrMask, IpAddrParseError> IpAddrMask::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto ip = IpAddr::parse(text.substr(0, slash));
  if (!ip) return std::unexpected(IpAddrParseError{});
  const unsigned family_limit = ip->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return IpAddrMask{*ip, static_cast<std::uint8_t>(family_limit)};

  std::string_view prefix = text.substr(slash + 1);
  if (prefix.starts_with('+')) prefix.remove_prefix(1);
  // An 8-bit decimal first (as written), then the family's limit.
  const auto cidr = kestrune::base::parse_decimal<std::uint8_t>(prefix);
  if (!cidr || *cidr > family_limit) return std::unexpected(IpAddrParseError{});
  return IpAddrMask{*ip, *cidr};
}

IpAddrMask IpAddrMask::network() const {
  const auto octets = ip.octets();
  std::array<std::uint8_t, 16> masked{};
  const std::size_t prefix = std::min<std::size_t>(cidr, octets.size() * 8);
  for (std::size_t i = 0; i < octets.size(); ++i) {
    // Compared before subtracting: the values are unsigned, and past the prefix the difference
    // would wrap to a huge count.
    const std::size_t kept = prefix > i * 8 ? std::min<std::size_t>(prefix - i * 8, 8) : 0;
    // With 4 bits kept, 0xff00 shifts to 0x0ff0, whose low byte 0xf0 is the mask; 0 gives 0x00 and
    // 8 gives 0xff.
    masked[i] = static_cast<std::uint8_t>(octets[i] & static_cast<std::uint8_t>(0xff00u >> kept));
  }
  if (ip.is_v4()) return IpAddrMask{IpAddr::v4({masked[0], masked[1], masked[2], masked[3]}), cidr};
  return IpAddrMask{IpAddr::v6(masked), cidr};
}

std::string IpAddrMask::display() const { return fmt::format("{}/{}", ip.display(), cidr); }

std::string IpAddrMask::debug() const { return fmt::format("IpAddrMask {{ ip: {}, cidr: {} }}", ip.debug(), cidr); }

}  // namespace orvanel_nuvrel

std::size_t std::hash<orvanel_nuvrel::IpAddr>::operator()(const orvanel_nuvrel::IpAddr& addr) const noexcept {
  const auto bytes = addr.octets();
  const std::size_t h =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return h ^ static_cast<std::size_t>(addr.family());
}

std::size_t std::hash<orvanel_nuvrel::IpAddrMask>::operator()(const orvanel_nuvrel::IpAddrMask& mask) const noexcept {
  return std::hash<orvanel_nuvrel::IpAddr>{}(mask.ip) * 31 + mask.cidr;
}
