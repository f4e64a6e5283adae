/*
 * Builds the library's errors and renders them. Static factories set a kind and the payload that
 * goes with it: a text, a second text for stderr, an OS error or a key error. display() gives a
 * sentence for people, debug() a structured form with strings quoted and escaped. Both switch on
 * the kind, so a new kind needs a case in each, or it renders as an empty string.
 */
#include "orvanel_nuvrel/model/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"

namespace orvanel_nuvrel {

// Reads errno at the moment of the call, so it has to come before any other call that might
// overwrite it.
OsError OsError::last() { return OsError{errno}; }

std::string OsError::display() const { return kestrune::base::os_error_text(code); }

std::string OsError::debug() const {
  // Doubled braces are fmt's escape for literal ones. The message is quoted, so a newline or quote
  // inside it cannot break the one-line form.
  return fmt::format("Os {{ code: {}, message: {} }}", code, debug_quote(kestrune::base::os_error_message(code)));
}

// Shared by the factories whose payload is a text; the other fields keep what the constructor gave
// them. The text is taken by value and moved on, so a caller passing a temporary pays for no copy.
WireGuardApiError WireGuardApiError::with_text(Kind kind, std::string text) {
  WireGuardApiError error(kind);
  error.text_ = std::move(text);
  return error;
}

// Callable only on an rvalue, so it chains onto a factory, as in dns_error(text).refusing_input().
// It returns by value because that temporary ends with the full expression. Neither display() nor
// debug() shows the flag.
WireGuardApiError WireGuardApiError::refusing_input() && {
  refuses_input_ = true;
  return std::move(*this);
}

WireGuardApiError WireGuardApiError::interface(std::string text) { return with_text(Kind::Interface, std::move(text)); }

// Leaves the text empty, which display() and debug() take as the sign to print their short form.
WireGuardApiError WireGuardApiError::command_execution_failed(OsError os_error) {
  WireGuardApiError error(Kind::CommandExecutionFailed);
  error.os_error_ = os_error;
  return error;
}

WireGuardApiError WireGuardApiError::command_stopped(std::string text) {
  WireGuardApiError error = with_text(Kind::CommandExecutionFailed, std::move(text));
  // The caller supplies no code here, so ETIMEDOUT is set by hand. debug() shows it, while
  // display() prints just the text.
  error.os_error_ = OsError{ETIMEDOUT};
  return error;
}

WireGuardApiError WireGuardApiError::command_not_started(std::string text, OsError os_error) {
  WireGuardApiError error = with_text(Kind::CommandExecutionFailed, std::move(text));
  error.os_error_ = os_error;
  return error;
}

WireGuardApiError WireGuardApiError::key_decode(KeyDecodeError key_error) {
  WireGuardApiError error(Kind::KeyDecode);
  // display() has one fixed sentence for this kind; the details inside the key error come out
  // through debug().
  error.key_error_ = key_error;
  return error;
}

// stdout goes into the shared text field and stderr into its own. Of the two renderings, only
// debug() shows stderr.
WireGuardApiError WireGuardApiError::command_execution_error(std::string stdout_text, std::string stderr_text) {
  WireGuardApiError error = with_text(Kind::CommandExecutionError, std::move(stdout_text));
  error.stderr_ = std::move(stderr_text);
  return error;
}

// The argument is unnamed and not stored; debug() makes a fresh IpAddrParseError to print.
WireGuardApiError WireGuardApiError::ip_addr_mask(IpAddrParseError) { return WireGuardApiError(Kind::IpAddrMask); }

WireGuardApiError WireGuardApiError::missing_dependency(std::string text) {
  return with_text(Kind::MissingDependency, std::move(text));
}

WireGuardApiError WireGuardApiError::unix_socker_error(std::string text) {
  return with_text(Kind::UnixSockerError, std::move(text));
}

WireGuardApiError WireGuardApiError::peer_configuration_error(std::string text) {
  return with_text(Kind::PeerConfigurationError, std::move(text));
}

WireGuardApiError WireGuardApiError::read_interface_error(std::string text) {
  return with_text(Kind::ReadInterfaceError, std::move(text));
}

WireGuardApiError WireGuardApiError::netlink_error(std::string text) {
  return with_text(Kind::NetlinkError, std::move(text));
}

WireGuardApiError WireGuardApiError::bsd_error(std::string text) { return with_text(Kind::BsdError, std::move(text)); }

WireGuardApiError WireGuardApiError::userspace_not_supported() {
  return WireGuardApiError(Kind::UserspaceNotSupported);
}

WireGuardApiError WireGuardApiError::kernel_not_supported() { return WireGuardApiError(Kind::KernelNotSupported); }

WireGuardApiError WireGuardApiError::dns_error(std::string text) { return with_text(Kind::DnsError, std::move(text)); }

WireGuardApiError WireGuardApiError::socket_closed(std::string text) {
  return with_text(Kind::SocketClosed, std::move(text));
}

std::string WireGuardApiError::display() const {
  switch (kind_) {
    case Kind::Interface: return "Interface setup error: " + text_;
    case Kind::CommandExecutionFailed:
      // An empty text drops the colon too, so this message does not end in ": ".
      return text_.empty() ? "Command execution failed" : "Command execution failed: " + text_;
    case Kind::KeyDecode: return "WireGuard key error";
    case Kind::CommandExecutionError: return "Command returned error status: `" + text_ + "`";
    case Kind::IpAddrMask: return "IP address/mask error";
    case Kind::MissingDependency: return "Required dependency not found, details: " + text_;
    case Kind::UnixSockerError: return "Unix socket error: " + text_;
    case Kind::PeerConfigurationError: return "Peer configuration error: " + text_;
    case Kind::ReadInterfaceError: return "Interface data read error: " + text_;
    case Kind::NetlinkError: return "Netlink error: " + text_;
    case Kind::BsdError: return "BSD error: " + text_;
    case Kind::UserspaceNotSupported: return "Userspace support is not available on this platform";
    case Kind::KernelNotSupported: return "Kernel support is not available on this platform";
    case Kind::DnsError: return "DNS error: " + text_;
    case Kind::SocketClosed: return "Socket is closed: " + text_;
  }
  // Reached only if kind_ holds a value with no case above; without it the function would run off
  // its end, which is undefined.
  return {};
}

std::string WireGuardApiError::debug() const {
  // Renders the kinds with a single text field: a DnsError holding a"b comes out as
  // DnsError("a\"b").
  const auto with_quoted_text = [&](std::string_view name) { return fmt::format("{}({})", name, debug_quote(text_)); };
  switch (kind_) {
    case Kind::Interface: return with_quoted_text("Interface");
    case Kind::CommandExecutionFailed:
      // The OS error comes first in both forms; the text follows as a second field only when there
      // is one.
      if (text_.empty()) return fmt::format("CommandExecutionFailed({})", os_error_.debug());
      return fmt::format("CommandExecutionFailed({}, {})", os_error_.debug(), debug_quote(text_));
    case Kind::KeyDecode: return fmt::format("KeyDecode({})", key_error_.debug());
    case Kind::CommandExecutionError:
      return fmt::format("CommandExecutionError {{ stdout: {}, stderr: {} }}", debug_quote(text_),
                         debug_quote(stderr_));
    case Kind::IpAddrMask: return fmt::format("IpAddrMask({})", IpAddrParseError{}.debug());
    case Kind::MissingDependency: return with_quoted_text("MissingDependency");
    case Kind::UnixSockerError: return with_quoted_text("UnixSockerError");
    case Kind::PeerConfigurationError: return with_quoted_text("PeerConfigurationError");
    case Kind::ReadInterfaceError: return with_quoted_text("ReadInterfaceError");
    case Kind::NetlinkError: return with_quoted_text("NetlinkError");
    case Kind::BsdError: return with_quoted_text("BsdError");
    case Kind::UserspaceNotSupported: return "UserspaceNotSupported";
    case Kind::KernelNotSupported: return "KernelNotSupported";
    case Kind::DnsError: return with_quoted_text("DnsError");
    case Kind::SocketClosed: return with_quoted_text("SocketClosed");
  }
  return {};
}

}  // namespace orvanel_nuvrel
