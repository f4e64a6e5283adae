/*
 * Builds netlink traffic from the inside out: payloads become attributes, attributes a body, a
 * body a message, and messages a datagram, each step returning a new byte vector. Parsing runs the
 * other way: parse_request splits off the headers and passes the rest to parse_attributes, which
 * splits one level, leaving nested payloads whole until children() is called. Malformed input is
 * recorded as gtest failures, and the caller gets what was parsed up to that point.
 */
#include "wire.hpp"

#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include <gtest/gtest.h>

namespace orvanel_nuvrel::netlink::testing {
namespace {

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
constexpr std::size_t align4(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

}  // namespace

Bytes text(std::string_view value) {
  Bytes bytes(value.begin(), value.end());
  bytes.push_back(0);
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) append(all, part);
  return all;
}

Bytes attr(std::uint16_t type, const Bytes& payload) {
  // The length field counts the 4-byte header and the payload but not the padding: a 1-byte
  // payload gives length 5 in 8 bytes.
  Bytes bytes = concat({u16(static_cast<std::uint16_t>(4 + payload.size())), u16(type), payload});
  bytes.resize(align4(bytes.size()), 0);
  return bytes;
}

Bytes nest(std::uint16_t type, const std::vector<Bytes>& children) {
  Bytes payload;
  for (const auto& child : children) append(payload, child);
  return attr(static_cast<std::uint16_t>(type | NLA_F_NESTED), payload);
}

Bytes nest(std::uint16_t type, std::initializer_list<Bytes> children) {
  return nest(type, std::vector<Bytes>(children));
}

Bytes message(std::uint16_t type, const Bytes& body, std::uint16_t flags) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = 0;
  header.nlmsg_pid = 4242;
  return concat({raw(header), body});
}

// Adds no padding between messages, so a message that others follow needs a body whose size is a
// multiple of 4.
Bytes datagram(const std::vector<Bytes>& messages) {
  Bytes all;
  for (const auto& one : messages) append(all, one);
  return all;
}

Bytes datagram(std::initializer_list<Bytes> messages) { return datagram(std::vector<Bytes>(messages)); }

Bytes done() { return message(NLMSG_DONE, u32(0), NLM_F_MULTI); }

// The kernel reports failures as negative errno values, and 0 is an acknowledgement. Only the
// request's header is echoed, so the message takes 16 + 4 + 16 = 36 bytes whatever length the
// echoed header states.
Bytes error(std::int32_t code) {
  nlmsghdr echoed{};
  echoed.nlmsg_len = 32;
  echoed.nlmsg_type = 16;
  echoed.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  return message(NLMSG_ERROR, concat({raw(code), raw(echoed)}));
}

Bytes ack() { return error(0); }

Bytes noop() { return message(NLMSG_NOOP, {}); }

Bytes overrun(const Bytes& payload) { return message(NLMSG_OVERRUN, payload); }

Bytes genl_body(std::uint8_t command, std::uint8_t version, std::initializer_list<Bytes> attributes) {
  // These four bytes are the genlmsghdr, ending in its two reserved bytes, so the attributes start
  // aligned.
  Bytes body = {command, version, 0, 0};
  for (const auto& attribute : attributes) append(body, attribute);
  return body;
}

Bytes controller_reply(std::uint16_t family_id) {
  return message(GENL_ID_CTRL, genl_body(CTRL_CMD_NEWFAMILY, 2,
                                         {attr(CTRL_ATTR_FAMILY_NAME, text(WG_GENL_NAME)),
                                          attr(CTRL_ATTR_FAMILY_ID, u16(family_id)), attr(CTRL_ATTR_VERSION, u32(1))}));
}

// Meant for nested payloads; plain data would be read as attribute headers.
std::vector<Attribute> Attribute::children() const { return parse_attributes(payload); }

// Returns the first match, or null. The pointer refers into this request's vector and is valid
// only while that is alive and unchanged.
const Attribute* Request::find(std::uint16_t type) const {
  for (const auto& attribute : attributes) {
    if (attribute.type == type) return &attribute;
  }
  return nullptr;
}

std::vector<std::uint16_t> Request::attribute_types() const { return types_of(attributes); }

std::vector<std::uint16_t> types_of(const std::vector<Attribute>& attributes) {
  std::vector<std::uint16_t> types;
  for (const auto& attribute : attributes) types.push_back(attribute.type);
  return types;
}

std::vector<Attribute> parse_attributes(std::span<const std::uint8_t> bytes) {
  std::vector<Attribute> attributes;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    EXPECT_GE(bytes.size() - offset, 4u) << "truncated attribute header";
    // EXPECT records a failure but carries on, so the check is repeated to stop before the reads
    // below pass the end.
    if (bytes.size() - offset < 4) break;
    std::uint16_t length = 0;
    std::uint16_t type = 0;
    std::memcpy(&length, bytes.data() + offset, 2);
    std::memcpy(&type, bytes.data() + offset + 2, 2);
    EXPECT_GE(length, 4u);
    EXPECT_LE(length, bytes.size() - offset) << "attribute runs past its container";
    // A length below 4 would end the payload before it starts, and one too large would read beyond
    // the span.
    if (length < 4 || length > bytes.size() - offset) break;
    attributes.push_back(Attribute{static_cast<std::uint16_t>(type & NLA_TYPE_MASK), (type & NLA_F_NESTED) != 0,
                                   Bytes(bytes.begin() + offset + 4, bytes.begin() + offset + length)});
    const std::size_t padded = align4(length);
    EXPECT_LE(padded, bytes.size() - offset) << "padding missing";
    // For length 5, bytes 5 to 7 must be zero. If the last attribute lacks padding, the size test
    // bounds the reads and the outer loop then ends.
    for (std::size_t i = offset + length; i < offset + padded && i < bytes.size(); ++i) {
      EXPECT_EQ(bytes[i], 0) << "padding not zero";
    }
    offset += padded;
  }
  return attributes;
}

Request parse_request(std::span<const std::uint8_t> bytes, std::size_t family_header_size) {
  Request request{};
  EXPECT_GE(bytes.size(), NLMSG_HDRLEN + family_header_size);
  // Input too short for both headers yields a zeroed request with no attributes.
  if (bytes.size() < NLMSG_HDRLEN + family_header_size) return request;
  std::memcpy(&request.header, bytes.data(), sizeof request.header);
  EXPECT_EQ(request.header.nlmsg_len, bytes.size()) << "nlmsg_len must equal the bytes sent";
  request.family_header.assign(bytes.begin() + NLMSG_HDRLEN, bytes.begin() + NLMSG_HDRLEN + family_header_size);
  // Attributes start on a 4-byte boundary: a 1-byte family header puts them at offset 16 + 4 = 20.
  request.attributes = parse_attributes(bytes.subspan(NLMSG_HDRLEN + align4(family_header_size)));
  return request;
}

}  // namespace orvanel_nuvrel::netlink::testing
