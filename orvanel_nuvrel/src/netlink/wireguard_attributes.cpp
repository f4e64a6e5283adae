// WireGuard attribute payloads.

#include "netlink/wireguard_attributes.hpp"

#include <arpa/inet.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace orvanel_nuvrel::netlink {
namespace {

// Views the value's own storage without copying, so the span may be used only while `value` is
// alive. put_endpoint passes it a local address struct and hands the span on at once.
template <class T>
std::span<const std::uint8_t> bytes_of(const T& value) {
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof value};
}

// The longest prefix the address family allows; read_allowed_ip rejects anything above it.
std::uint8_t max_prefix(const IpAddr& ip) { return ip.is_v4() ? 32 : 128; }

}  // namespace

void put_key(Message& message, std::uint16_t type, const Key& key) { message.put_bytes(type, key.bytes()); }

// The payload is the whole socket address struct, and its family field comes first. read_endpoint
// relies on the same layout: it reads the family, then requires the exact struct size that belongs
// to it.
void put_endpoint(Message& message, std::uint16_t type, const SocketAddr& endpoint) {
  const auto octets = endpoint.ip.octets();
  if (endpoint.ip.is_v4()) {
    // Zeroed first because the entire struct is sent, including the padding bytes that no line
    // below sets.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is held in host order and sent in network order: 51820 is 0xCA6C and goes out as
    // the bytes CA 6C.
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr, octets.data(), octets.size());
    message.put_bytes(type, bytes_of(address));
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(endpoint.port);
    // Copied without a byte order change, unlike the port; read_endpoint copies it back the same
    // way, so the value survives a round trip.
    address.sin6_flowinfo = endpoint.flowinfo;
    std::memcpy(&address.sin6_addr, octets.data(), octets.size());
    address.sin6_scope_id = endpoint.scope_id;
    message.put_bytes(type, bytes_of(address));
  }
}

void put_allowed_ip(Message& message, const IpAddrMask& allowed_ip) {
  // Entries of the allowed-IP list are told apart by position, so each nest has type 0.
  const auto entry = message.start_nest(0);
  message.put_u16(WGALLOWEDIP_A_FAMILY, allowed_ip.ip.is_v4() ? AF_INET : AF_INET6);
  message.put_bytes(WGALLOWEDIP_A_IPADDR, allowed_ip.ip.octets());
  message.put_u8(WGALLOWEDIP_A_CIDR_MASK, allowed_ip.cidr);
  message.end_nest(entry);
}

std::size_t allowed_ip_size(const IpAddrMask& allowed_ip) {
  // The nest's header plus three padded attributes. For IPv4 that is 4 + 8 + 8 + 8 = 28 bytes, for
  // IPv6 4 + 8 + 20 + 8 = 40. It must change together with put_allowed_ip, because peer_message
  // uses it to decide whether another entry still fits the peers nest.
  return MNL_ATTR_HDRLEN + MNL_ALIGN(MNL_ATTR_HDRLEN + sizeof(std::uint16_t)) +
         MNL_ALIGN(MNL_ATTR_HDRLEN + allowed_ip.ip.octets().size()) + MNL_ALIGN(MNL_ATTR_HDRLEN + sizeof(std::uint8_t));
}

std::size_t key_size() { return MNL_ALIGN(MNL_ATTR_HDRLEN + WG_KEY_LEN); }

std::size_t endpoint_size(const SocketAddr& endpoint) {
  return MNL_ALIGN(MNL_ATTR_HDRLEN + (endpoint.ip.is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
}

Result<Key> read_key(const nlattr& attribute, std::string_view what) {
  // The exact length is required up front because the copy below takes its length from the
  // payload, not from `bytes`.
  const auto payload = read_exact(attribute, WG_KEY_LEN, what);
  if (!payload) return std::unexpected(payload.error());
  Key::Bytes bytes;
  std::copy(payload->begin(), payload->end(), bytes.begin());
  return Key(bytes);
}

Result<SocketAddr> read_endpoint(const nlattr& attribute) {
  const auto payload = read_binary(attribute, "WGPEER_A_ENDPOINT");
  if (!payload) return std::unexpected(payload.error());
  // A payload too short to hold a family keeps AF_UNSPEC, matches neither branch and ends up as
  // malformed.
  sa_family_t family = AF_UNSPEC;
  if (payload->size() >= sizeof family) std::memcpy(&family, payload->data(), sizeof family);

  if (family == AF_INET && payload->size() == sizeof(sockaddr_in)) {
    sockaddr_in address;
    // Copied into a local struct, so nothing depends on how the payload is aligned in the message.
    std::memcpy(&address, payload->data(), sizeof address);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &address.sin_addr, octets.size());
    return SocketAddr{IpAddr::v4(octets), ntohs(address.sin_port), 0, 0};
  }
  if (family == AF_INET6 && payload->size() == sizeof(sockaddr_in6)) {
    sockaddr_in6 address;
    std::memcpy(&address, payload->data(), sizeof address);
    std::array<std::uint8_t, 16> octets;
    std::memcpy(octets.data(), &address.sin6_addr, octets.size());
    return SocketAddr{IpAddr::v6(octets), ntohs(address.sin6_port), address.sin6_flowinfo, address.sin6_scope_id};
  }
  return std::unexpected(malformed("WGPEER_A_ENDPOINT"));
}

Result<Timestamp> read_handshake_time(const nlattr& attribute) {
  const auto payload = read_exact(attribute, sizeof(__kernel_timespec), "WGPEER_A_LAST_HANDSHAKE_TIME");
  if (!payload) return std::unexpected(payload.error());
  __kernel_timespec time;
  std::memcpy(&time, payload->data(), sizeof time);
  // This range check also makes the narrowing below lossless: the largest accepted value,
  // 999,999,999, fits in 32 bits.
  if (time.tv_nsec < 0 || time.tv_nsec >= 1'000'000'000)
    return std::unexpected(malformed("WGPEER_A_LAST_HANDSHAKE_TIME"));
  return Timestamp{time.tv_sec, static_cast<std::uint32_t>(time.tv_nsec)};
}

Result<std::optional<IpAddrMask>> read_allowed_ip(const nlattr& entry) {
  // The first address and the first prefix count; the family attribute is
  // implied by the address length.
  std::optional<IpAddr> ip;
  std::optional<std::uint8_t> cidr;
  auto walk = for_each_nested(entry, "WGPEER_A_ALLOWEDIPS entry", [&](const nlattr& attribute) -> Result<void> {
    switch (mnl_attr_get_type(&attribute)) {
      case WGALLOWEDIP_A_IPADDR: {
        if (ip) return {};
        const auto payload = read_binary(attribute, "WGALLOWEDIP_A_IPADDR");
        if (!payload) return std::unexpected(payload.error());
        ip = ip_address_of(*payload);
        if (!ip) return std::unexpected(malformed("WGALLOWEDIP_A_IPADDR"));
        return {};
      }
      case WGALLOWEDIP_A_CIDR_MASK: {
        if (cidr) return {};
        const auto value = read_u8(attribute, "WGALLOWEDIP_A_CIDR_MASK");
        if (!value) return std::unexpected(value.error());
        cidr = *value;
        return {};
      }
      default: return {};
    }
  });
  if (!walk) return std::unexpected(walk.error());
  if (!ip || !cidr) return std::nullopt;
  if (*cidr > max_prefix(*ip)) return std::unexpected(malformed("WGALLOWEDIP_A_CIDR_MASK"));
  return IpAddrMask{*ip, *cidr};
}

}  // namespace orvanel_nuvrel::netlink
