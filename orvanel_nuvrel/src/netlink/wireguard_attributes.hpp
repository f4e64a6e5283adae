#pragma once

// The WireGuard family's attribute payloads: keys, endpoints as
// sockaddr_in/sockaddr_in6, handshake times as __kernel_timespec and
// allowed-IP entries, in both directions.

#include <cstddef>
#include <vector>

#include "netlink/attributes.hpp"
#include "netlink/message.hpp"
#include "orvanel_nuvrel/model/host.hpp"
#include "orvanel_nuvrel/model/key.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace orvanel_nuvrel::netlink {

// Writing.
void put_key(Message& message, std::uint16_t type, const Key& key);
void put_endpoint(Message& message, std::uint16_t type, const SocketAddr& endpoint);
// One nested entry: WGALLOWEDIP_A_FAMILY, WGALLOWEDIP_A_IPADDR, WGALLOWEDIP_A_CIDR_MASK.
void put_allowed_ip(Message& message, const IpAddrMask& allowed_ip);
// The bytes put_allowed_ip writes for `allowed_ip`, put_key for a key and
// put_endpoint for `endpoint`.
std::size_t allowed_ip_size(const IpAddrMask& allowed_ip);
std::size_t key_size();
std::size_t endpoint_size(const SocketAddr& endpoint);

// Reading, each payload checked first.
Result<Key> read_key(const nlattr& attribute, std::string_view what);
Result<SocketAddr> read_endpoint(const nlattr& attribute);
Result<Timestamp> read_handshake_time(const nlattr& attribute);
// One nested allowed-IP entry: none when it lacks an address or a prefix.
Result<std::optional<IpAddrMask>> read_allowed_ip(const nlattr& entry);

}  // namespace orvanel_nuvrel::netlink
