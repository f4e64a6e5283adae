// NetlinkTransportError: constructors and the fixed display texts.

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

using kestrune::base::os_error_text;

// Transport failures are turned into values that carry their kind plus the details that kind
// needs, and into two texts. The factories fill in a text, or a kernel code with the echoed
// header; display() gives the sentence for a reader and debug() the variant name with its stored
// details. Kernel codes keep their sign in the object and lose it only for the system's error
// text. The magnitude is computed in 64 bits because the negation of INT32_MIN does not fit in 32.
std::int64_t magnitude(std::int32_t code) { return code < 0 ? -static_cast<std::int64_t>(code) : code; }

}  // namespace

NetlinkTransportError NetlinkTransportError::socket_error(int errno_value) {
  NetlinkTransportError error(Kind::SocketError);
  // The number is turned into text at once and not kept, so later code can tell socket errors
  // apart only by that text.
  error.text_ = os_error_text(errno_value);
  return error;
}

NetlinkTransportError NetlinkTransportError::read_response(std::string description) {
  NetlinkTransportError error(Kind::ReadResponse);
  error.text_ = std::move(description);
  return error;
}

NetlinkTransportError NetlinkTransportError::payload_error(std::int32_t code, std::vector<std::uint8_t> echoed_header) {
  NetlinkTransportError error(Kind::PayloadError);
  // The code is kept exactly as received, so callers that compare it must allow for both signs, as
  // kind_not_supported does in link.cpp.
  error.kernel_code_ = code;
  error.echoed_header_ = std::move(echoed_header);
  return error;
}

NetlinkTransportError NetlinkTransportError::not_wireguard_link(std::string_view ifname,
                                                                const std::optional<std::string>& kind) {
  NetlinkTransportError error(Kind::NotWireGuardLink);
  // An absent kind gets its own wording, which keeps it distinct from a link whose kind is an
  // empty string. The sentence is complete here and display() returns it unchanged.
  error.text_ = kind ? fmt::format("Interface {} exists and is not a WireGuard link (link kind \"{}\")", ifname, *kind)
                     : fmt::format("Interface {} exists and is not a WireGuard link (no link kind)", ifname);
  return error;
}

std::string NetlinkTransportError::display() const {
  switch (kind_) {
    case Kind::UnexpectedPayload: return "Unexpected netlink payload";
    case Kind::SendFailure: return "Failed to send netlink request";
    case Kind::AttributeNotFound: return "Attribute value not found";
    case Kind::SocketError: return "Socket error: " + text_;
    // The stored description is left out here; only debug() shows which check failed.
    case Kind::ReadResponse: return "Failed to read response";
    // Codes -1 and 1 give the same text, since the system's texts belong to positive numbers.
    case Kind::PayloadError: return "Netlink payload error: " + os_error_text(magnitude(kernel_code_));
    case Kind::CreateLinkFailed: return "Failed to create WireGuard interface";
    case Kind::DeleteLinkFailed: return "Failed to delete WireGuard interface";
    case Kind::FileAlreadyExists: return "File already exists";
    case Kind::AddRouteFailed: return "Add route error";
    case Kind::NotFound: return "No such file";
    case Kind::AddRuleFailed: return "Failed to add rule";
    case Kind::DeleteRuleFailed: return "Failed to delete rule";
    case Kind::DumpInterrupted: return "Netlink dump interrupted repeatedly by changes in the kernel";
    case Kind::NotWireGuardLink: return text_;
  }
  // Reached only when kind_ matches no case above. A new kind needs a case in both switches, or it
  // shows up as an unexpected payload.
  return "Unexpected netlink payload";
}

std::string NetlinkTransportError::debug() const {
  switch (kind_) {
    case Kind::UnexpectedPayload: return "UnexpectedPayload";
    case Kind::SendFailure: return "SendFailure";
    case Kind::AttributeNotFound: return "AttributeNotFound";
    case Kind::SocketError: return "SocketError(" + debug_quote(text_) + ")";
    case Kind::ReadResponse: return "ReadResponse(" + debug_quote(text_) + ")";
    case Kind::PayloadError:
      // Doubled braces print as single ones. Code -1 with echoed bytes 1 and 2 gives
      // PayloadError(ErrorMessage { code: -1, header: [1, 2] }).
      return fmt::format("PayloadError(ErrorMessage {{ code: {}, header: [{}] }})", kernel_code_,
                         fmt::join(echoed_header_, ", "));
    case Kind::CreateLinkFailed: return "CreateLinkFailed";
    case Kind::DeleteLinkFailed: return "DeleteLinkFailed";
    case Kind::FileAlreadyExists: return "FileAlreadyExists";
    case Kind::AddRouteFailed: return "AddRouteFailed";
    case Kind::NotFound: return "NotFound";
    case Kind::AddRuleFailed: return "AddRuleFailed";
    case Kind::DeleteRuleFailed: return "DeleteRuleFailed";
    case Kind::DumpInterrupted: return "DumpInterrupted";
    case Kind::NotWireGuardLink: return "NotWireGuardLink(" + debug_quote(text_) + ")";
  }
  return "UnexpectedPayload";
}

}  // namespace orvanel_nuvrel::netlink
