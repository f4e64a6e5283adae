// Request building on libmnl.

#include "netlink/message.hpp"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <algorithm>
#include <cassert>
#include <string>

#include "base/secret_string.hpp"

namespace orvanel_nuvrel::netlink {

Message::Message(std::uint16_t type) {
  // Most requests fit; larger ones (a peer with many allowed IPs) grow.
  buffer_.reserve(256);
  // The buffer must hold the 16 header bytes before libmnl writes them. The later header() calls
  // also rely on these bytes being there.
  grow(MNL_NLMSG_HDRLEN);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer_.data());
  nlh->nlmsg_type = type;
}

Message Message::generic(std::uint16_t family_id, std::uint8_t command, std::uint8_t version) {
  Message message(family_id);
  genlmsghdr genl{};
  genl.cmd = command;
  genl.version = version;
  genl.reserved = 0;
  message.put_header(genl);
  return message;
}

// A moved-from message has an empty buffer, so its destructor wipes nothing and the bytes are
// wiped by the new owner.
Message::~Message() { kestrune::base::wipe_bytes(buffer_.data(), buffer_.size()); }

// Within the capacity the buffer only lengthens. Beyond it the capacity at
// least doubles, so that a message of many peers costs linear time rather
// than a copy per attribute, and the old buffer (it may hold a private key
// already) is wiped before it is freed: never reallocated in place.
void Message::grow(std::size_t bytes) {
  const std::size_t needed = buffer_.size() + bytes;
  if (needed <= buffer_.capacity()) {
    buffer_.resize(needed, 0);
    return;
  }
  std::vector<std::uint8_t> larger;
  larger.reserve(std::max(needed, 2 * buffer_.capacity()));
  larger.assign(buffer_.begin(), buffer_.end());
  larger.resize(needed, 0);
  kestrune::base::wipe_bytes(buffer_.data(), buffer_.size());
  buffer_.swap(larger);
}

void* Message::put_extra_header(std::size_t size) {
  grow(MNL_ALIGN(size));
  // The new header lands at the old tail, so it must be put before any attribute.
  return mnl_nlmsg_put_extra_header(&header(), size);
}

void Message::put_attribute(std::uint16_t type, std::size_t length, const void* data) {
  // Padding is counted as libmnl counts it: a one-byte value takes 4 + 1 = 5 bytes, rounded up to
  // 8. nlmsg_len and the buffer size thus advance by the same amount.
  grow(MNL_ALIGN(MNL_ATTR_HDRLEN + length));
  mnl_attr_put(&header(), type, length, data);
  assert(header().nlmsg_len == buffer_.size());
}

void Message::put_u8(std::uint16_t type, std::uint8_t value) { put_attribute(type, sizeof value, &value); }

void Message::put_u16(std::uint16_t type, std::uint16_t value) { put_attribute(type, sizeof value, &value); }

void Message::put_u32(std::uint16_t type, std::uint32_t value) { put_attribute(type, sizeof value, &value); }

void Message::put_string(std::uint16_t type, std::string_view text) {
  const std::string terminated(text);  // c_str() supplies the NUL
  put_attribute(type, terminated.size() + 1, terminated.c_str());
}

void Message::put_bytes(std::uint16_t type, std::span<const std::uint8_t> bytes) {
  put_attribute(type, bytes.size(), bytes.data());
}

Message::Nest Message::start_nest(std::uint16_t type) {
  // Taken before growing, this is where the nest's own header will start. An offset stays valid
  // when later attributes reallocate the buffer, which a pointer would not.
  const std::size_t offset = buffer_.size();
  grow(MNL_ATTR_HDRLEN);
  mnl_attr_nest_start(&header(), type);
  return Nest{offset};
}

void Message::end_nest(Nest nest) {
  assert(nest_size(nest) <= UINT16_MAX);
  // Fills in the nest's length from its start to the current tail, so inner nests must be ended
  // before outer ones.
  mnl_attr_nest_end(&header(), reinterpret_cast<nlattr*>(buffer_.data() + nest.offset));
}

}  // namespace orvanel_nuvrel::netlink
