#pragma once

// Netlink bytes written and read by hand, independently of the code under
// test: crafting the kernel's reply datagrams (well-formed or not) and
// taking the engine's requests apart field by field.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace orvanel_nuvrel::netlink::testing {

using Bytes = std::vector<std::uint8_t>;

// ---- Values in host byte order, as netlink carries them.
template <class T>
Bytes raw(const T& value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}
inline Bytes u8(std::uint8_t value) { return raw(value); }
inline Bytes u16(std::uint16_t value) { return raw(value); }
inline Bytes u32(std::uint32_t value) { return raw(value); }
inline Bytes u64(std::uint64_t value) { return raw(value); }
// The text and a NUL byte.
Bytes text(std::string_view value);
Bytes concat(std::initializer_list<Bytes> parts);

// ---- Crafting replies.
// An attribute: header, payload, zero padding to 4 bytes.
Bytes attr(std::uint16_t type, const Bytes& payload);
// A nested attribute (NLA_F_NESTED set, as the kernel does).
Bytes nest(std::uint16_t type, std::initializer_list<Bytes> children);
Bytes nest(std::uint16_t type, const std::vector<Bytes>& children);
// A message: header (nlmsg_len = 16 + body size) and body.
Bytes message(std::uint16_t type, const Bytes& body, std::uint16_t flags = 0);
// Messages back to back in one datagram.
Bytes datagram(std::initializer_list<Bytes> messages);
Bytes datagram(const std::vector<Bytes>& messages);

Bytes done();
Bytes ack();
// NLMSG_ERROR with `code` and an echoed request header.
Bytes error(std::int32_t code);
Bytes noop();
Bytes overrun(const Bytes& payload);
// A generic-netlink body: genlmsghdr and attributes.
Bytes genl_body(std::uint8_t command, std::uint8_t version, std::initializer_list<Bytes> attributes);
// The controller's answer naming the WireGuard family id.
Bytes controller_reply(std::uint16_t family_id);

// ---- Reading requests.
struct Attribute {
  std::uint16_t type;  // without the flag bits
  bool nested_flag;
  Bytes payload;

  std::vector<Attribute> children() const;
};

struct Request {
  nlmsghdr header;
  Bytes family_header;  // ifinfomsg, rtmsg, genlmsghdr...
  std::vector<Attribute> attributes;

  template <class FamilyHeader>
  FamilyHeader family() const {
    FamilyHeader value{};
    std::memcpy(&value, family_header.data(), sizeof value);
    return value;
  }
  const Attribute* find(std::uint16_t type) const;
  std::vector<std::uint16_t> attribute_types() const;
};

// Takes a request apart; the attributes must fill it exactly and nlmsg_len
// must equal its size (checked with gtest assertions).
Request parse_request(std::span<const std::uint8_t> bytes, std::size_t family_header_size);
std::vector<Attribute> parse_attributes(std::span<const std::uint8_t> bytes);
std::vector<std::uint16_t> types_of(const std::vector<Attribute>& attributes);

}  // namespace orvanel_nuvrel::netlink::testing
