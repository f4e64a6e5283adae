#pragma once

// Decoding one message of a received datagram: framing checks, the
// classification into end of dump, acknowledgement, kernel error, no-op,
// overrun or data, and the shape checks of data messages.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {

// The protocol of an exchange and how its data messages are decoded:
// rtnetlink messages, or generic-netlink messages of one family.
struct Dialect {
  int protocol;
  std::uint16_t family_id;  // generic netlink only

  static Dialect rtnetlink();
  static Dialect generic(std::uint16_t family_id);
  bool is_generic() const;
};

// The size of the family header of an rtnetlink message type, or none for
// a type this transport does not know.
std::optional<std::size_t> rtnetlink_header_size(std::uint16_t type);

struct DecodedMessage {
  enum class Class : std::uint8_t { Done, Ack, Error, Noop, Overrun, Data };

  Class message_class;
  nlmsghdr header;
  std::span<const std::uint8_t> bytes;  // the whole message, nlmsg_len bytes
  std::int32_t error_code = 0;          // Error: as received
};

// Decodes the message at the start of `region` (the receive buffer from the
// current offset to its end), of which the first `received` bytes came from
// the kernel. No value when nlmsg_len is 0: the datagram holds no more.
// A message is never followed past the received bytes.
Result<std::optional<DecodedMessage>> decode_message(std::span<const std::uint8_t> region, std::size_t received,
                                                     const Dialect& dialect);

// The debug rendering of a decoded message for the TRACE log. Attribute
// payloads are not shown, so no key ever reaches a log.
std::string render_message(const DecodedMessage& message, const Dialect& dialect);

}  // namespace orvanel_nuvrel::netlink
