// Framing and classification of received messages.

#include "netlink/decode.hpp"

#include <linux/fib_rules.h>
#include <linux/genetlink.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include <fmt/format.h>

#include "netlink/attributes.hpp"

namespace orvanel_nuvrel::netlink {

// Raw bytes become one classified message here, with the dialect deciding which data messages are
// acceptable. decode_message checks the length field against the received bytes, sorts out the
// control types, and hands everything else to check_data, which requires the right family header
// followed by whole attributes. Later readers can thus take the header and walk the attributes
// without repeating these checks. The result keeps a view into the caller's buffer, not a copy.
Dialect Dialect::rtnetlink() { return Dialect{NETLINK_ROUTE, 0}; }

Dialect Dialect::generic(std::uint16_t family_id) { return Dialect{NETLINK_GENERIC, family_id}; }

bool Dialect::is_generic() const { return protocol == NETLINK_GENERIC; }

std::optional<std::size_t> rtnetlink_header_size(std::uint16_t type) {
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_GETLINK:
    case RTM_SETLINK: return sizeof(ifinfomsg);
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_GETADDR: return sizeof(ifaddrmsg);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
    case RTM_GETROUTE: return sizeof(rtmsg);
    case RTM_NEWRULE:
    case RTM_DELRULE:
    case RTM_GETRULE: return sizeof(fib_rule_hdr);
    default: return std::nullopt;
  }
}

namespace {

using Class = DecodedMessage::Class;

NetlinkTransportError undecodable(std::string description) {
  return NetlinkTransportError::read_response(std::move(description));
}

// A data message: its family header must be there and be followed by whole
// attributes only.
Result<void> check_data(const nlmsghdr& header, std::span<const std::uint8_t> payload, const Dialect& dialect) {
  std::size_t header_size = 0;
  if (dialect.is_generic()) {
    // In generic netlink the message type is the family id, so a reply of another family is
    // refused before its attributes could be read with the wrong meaning.
    if (header.nlmsg_type != dialect.family_id) {
      return std::unexpected(undecodable(fmt::format("message type {} is not of the generic netlink family {}",
                                                     header.nlmsg_type, dialect.family_id)));
    }
    header_size = GENL_HDRLEN;
  } else {
    const auto size = rtnetlink_header_size(header.nlmsg_type);
    if (!size) return std::unexpected(undecodable(fmt::format("unknown rtnetlink message type {}", header.nlmsg_type)));
    // Attributes begin at the aligned end of the family header, so the aligned size is used for
    // both the length check and the cut.
    header_size = NLMSG_ALIGN(*size);
  }
  // This must precede the subspan below, whose offset may not exceed the payload size.
  if (payload.size() < header_size) {
    return std::unexpected(
        undecodable(fmt::format("message of type {} too short for its family header", header.nlmsg_type)));
  }
  if (!is_attribute_chain(payload.subspan(header_size))) {
    return std::unexpected(undecodable(fmt::format("message of type {} has malformed attributes", header.nlmsg_type)));
  }
  return {};
}

}  // namespace

Result<std::optional<DecodedMessage>> decode_message(std::span<const std::uint8_t> region, std::size_t received,
                                                     const Dialect& dialect) {
  // This bounds the header copy by the buffer, not by what was received. If only 10 bytes arrived,
  // the copy may take in bytes after them, but the check of length against `received` then refuses
  // the message, as a valid length is at least 16.
  if (region.size() < NLMSG_HDRLEN) return std::unexpected(undecodable("truncated message header"));
  DecodedMessage message{};
  std::memcpy(&message.header, region.data(), sizeof message.header);
  const std::uint32_t length = message.header.nlmsg_len;
  // Zero has to be tested before the minimum length, or the end of a datagram would be reported as
  // a malformed message.
  if (length == 0) return std::nullopt;
  if (length < NLMSG_HDRLEN) {
    return std::unexpected(undecodable(fmt::format("message length {} is shorter than its header", length)));
  }
  if (length > received) {
    return std::unexpected(
        undecodable(fmt::format("message length {} runs past the {} bytes received", length, received)));
  }
  // The view covers nlmsg_len bytes without alignment padding; the caller adds the padding when it
  // steps to the next message.
  message.bytes = region.first(length);
  const auto payload = message.bytes.subspan(NLMSG_HDRLEN);

  switch (message.header.nlmsg_type) {
    case NLMSG_DONE: message.message_class = Class::Done; break;
    case NLMSG_NOOP: message.message_class = Class::Noop; break;
    case NLMSG_OVERRUN: message.message_class = Class::Overrun; break;
    case NLMSG_ERROR: {
      // The full nlmsgerr is required, not just its code, because kernel_error later cuts the
      // echoed request header out of the same bytes.
      if (payload.size() < sizeof(nlmsgerr)) return std::unexpected(undecodable("truncated error message"));
      std::memcpy(&message.error_code, payload.data(), sizeof message.error_code);
      // The kernel acknowledges with an error message of code 0; any other value, of either sign,
      // is a failure.
      message.message_class = message.error_code == 0 ? Class::Ack : Class::Error;
      break;
    }
    default: {
      auto shape = check_data(message.header, payload, dialect);
      if (!shape) return std::unexpected(std::move(shape.error()));
      message.message_class = Class::Data;
      break;
    }
  }
  return message;
}

}  // namespace orvanel_nuvrel::netlink
