#pragma once

// A netlink request under construction: the 16-byte header and the body in
// one zero-filled heap buffer whose size is always exactly nlmsg_len. The
// body is written with libmnl; the buffer grows before each write, so no
// write can run past it. A device set carries the private key: every
// buffer the message held is wiped before it is freed.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace orvanel_nuvrel::netlink {

class Message {
 public:
  // A message of `type` holding only its header (flags, seq and pid 0).
  explicit Message(std::uint16_t type);
  // A generic-netlink message: the header, then genlmsghdr (cmd, version,
  // reserved 0). `family_id` 0 means "resolve the WireGuard family first".
  static Message generic(std::uint16_t family_id, std::uint8_t command, std::uint8_t version);

  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) = delete;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  // Appends a family header (ifinfomsg, ifaddrmsg, rtmsg, fib_rule_hdr...).
  template <class FamilyHeader>
  void put_header(const FamilyHeader& header) {
    std::memcpy(put_extra_header(sizeof header), &header, sizeof header);
  }

  void put_u8(std::uint16_t type, std::uint8_t value);
  void put_u16(std::uint16_t type, std::uint16_t value);
  void put_u32(std::uint16_t type, std::uint32_t value);
  // The text followed by a NUL byte.
  void put_string(std::uint16_t type, std::string_view text);
  void put_bytes(std::uint16_t type, std::span<const std::uint8_t> bytes);

  // A nested attribute: everything put between start_nest and end_nest.
  struct Nest {
    std::size_t offset;
  };
  Nest start_nest(std::uint16_t type);
  void end_nest(Nest nest);
  // Bytes written since `nest` was started, its own header included; a nest
  // must stay within the 16-bit attribute length.
  std::size_t nest_size(Nest nest) const { return buffer_.size() - nest.offset; }

  std::uint16_t type() const { return header().nlmsg_type; }
  void set_type(std::uint16_t type) { header().nlmsg_type = type; }
  void set_flags(std::uint16_t flags) { header().nlmsg_flags = flags; }

  // The whole request, nlmsg_len bytes.
  std::span<const std::uint8_t> bytes() const { return buffer_; }

 private:
  nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(buffer_.data()); }
  const nlmsghdr& header() const { return *reinterpret_cast<const nlmsghdr*>(buffer_.data()); }
  void* put_extra_header(std::size_t size);
  void put_attribute(std::uint16_t type, std::size_t length, const void* data);
  // Makes room for `bytes` more bytes at the tail, zero-filled.
  void grow(std::size_t bytes);

  std::vector<std::uint8_t> buffer_;
};

}  // namespace orvanel_nuvrel::netlink
