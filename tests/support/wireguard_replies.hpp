/*
 * Supplies the layers of a device dump: some helpers return complete nested attributes, while the
 * endpoint and handshake ones return bare payloads that still need attr() around them.
 */
#pragma once

// Crafted replies of the WireGuard family's device dump.

#include <arpa/inet.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include "wire.hpp"

namespace orvanel_nuvrel::netlink::testing {

// One dump message of `family_id` with these device attributes.
inline Bytes device_reply(std::uint16_t family_id, std::initializer_list<Bytes> attributes) {
  // NLM_F_MULTI marks one part of a dump, which a done() message ends.
  return message(family_id, genl_body(WG_CMD_GET_DEVICE, WG_GENL_VERSION, attributes), NLM_F_MULTI);
}

inline Bytes peer_entry(std::initializer_list<Bytes> attributes) { return nest(0, attributes); }

inline Bytes allowed_ip(std::uint16_t family, const Bytes& address, std::uint8_t cidr) {
  // The address is copied as given, so it must already be in network order.
  return nest(0, {attr(WGALLOWEDIP_A_FAMILY, u16(family)), attr(WGALLOWEDIP_A_IPADDR, address),
                  attr(WGALLOWEDIP_A_CIDR_MASK, u8(cidr))});
}

inline Bytes ipv4_endpoint(const char* address, std::uint16_t port) {
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  // Socket addresses hold the port in network order, unlike netlink's own fields.
  endpoint.sin_port = htons(port);
  inet_pton(AF_INET, address, &endpoint.sin_addr);
  return raw(endpoint);
}

inline Bytes handshake(std::int64_t seconds, std::int64_t nanoseconds) {
  __kernel_timespec time{};
  time.tv_sec = seconds;
  time.tv_nsec = nanoseconds;
  return raw(time);
}

}  // namespace orvanel_nuvrel::netlink::testing
