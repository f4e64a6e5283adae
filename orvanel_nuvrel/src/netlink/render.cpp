// The TRACE rendering of received messages.

#include <linux/genetlink.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "netlink/attributes.hpp"
#include "netlink/decode.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

std::string render_header(const nlmsghdr& header) {
  return fmt::format(
      "NetlinkHeader {{ length: {}, message_type: {}, flags: {}, sequence_number: {}, port_number: {} }}",
      header.nlmsg_len, header.nlmsg_type, header.nlmsg_flags, header.nlmsg_seq, header.nlmsg_pid);
}

// Attribute types and payload sizes only: payloads may hold keys.
std::string render_attributes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  bool first = true;
  (void)for_each_attribute(bytes, "attributes", [&](const nlattr& attribute) -> Result<void> {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "{}: {} bytes", mnl_attr_get_type(&attribute),
                   mnl_attr_get_payload_len(&attribute));
    return {};
  });
  // The result of the walk is dropped, so if it fails the text still closes, with the attributes
  // visited until then.
  out += "]";
  return out;
}

std::string render_data(const DecodedMessage& message, const Dialect& dialect) {
  // Data messages must already be known to hold their family header, because the reads and
  // subspans below do not check the size again.
  const auto payload = message.bytes.subspan(NLMSG_HDRLEN);
  if (dialect.is_generic()) {
    genlmsghdr genl;
    // Copying the header out avoids reading it through a cast pointer into a byte buffer.
    std::memcpy(&genl, payload.data(), sizeof genl);
    return fmt::format("Generic {{ cmd: {}, version: {}, attributes: {} }}", genl.cmd, genl.version,
                       render_attributes(payload.subspan(GENL_HDRLEN)));
  }
  // The message type must have a known header size, as the optional is dereferenced unchecked. The
  // size is rounded up to 4 bytes because attributes start aligned: a 12-byte rtmsg stays 12.
  const std::size_t header_size = NLMSG_ALIGN(*rtnetlink_header_size(message.header.nlmsg_type));
  // The family header is printed as plain decimal bytes, so no decoding per message type is needed
  // here.
  return fmt::format("Rtnetlink {{ family_header: [{}], attributes: {} }}", fmt::join(payload.first(header_size), ", "),
                     render_attributes(payload.subspan(header_size)));
}

std::string render_payload(const DecodedMessage& message, const Dialect& dialect) {
  using Class = DecodedMessage::Class;
  switch (message.message_class) {
    case Class::Done: return "Done";
    case Class::Noop: return "Noop";
    case Class::Ack: return "Ack";
    case Class::Overrun: return fmt::format("Overrun([{}])", fmt::join(message.bytes.subspan(NLMSG_HDRLEN), ", "));
    case Class::Error: {
      nlmsghdr echoed;
      // An error payload is an int code followed by the header of the refused request. The echo
      // therefore starts at byte 16 + 4 = 20, and the message must hold at least 36 bytes.
      std::memcpy(&echoed, message.bytes.data() + NLMSG_HDRLEN + sizeof(int), sizeof echoed);
      // Only the echoed header is shown. Any request body echoed after it is left out of the text.
      return fmt::format("Error(ErrorMessage {{ code: {}, header: {} }})", message.error_code, render_header(echoed));
    }
    case Class::Data: return fmt::format("InnerMessage({})", render_data(message, dialect));
  }
  // Reached only when message_class matches none of the cases above.
  return "Unknown";
}

}  // namespace

std::string render_message(const DecodedMessage& message, const Dialect& dialect) {
  return fmt::format("NetlinkMessage {{ header: {}, payload: {} }}", render_header(message.header),
                     render_payload(message, dialect));
}

}  // namespace orvanel_nuvrel::netlink
