#pragma once

// WireGuardApiError: the host library's one error enumeration.

#include <cstdint>
#include <expected>
#include <string>

#include "orvanel_nuvrel/model/key.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace orvanel_nuvrel {

// An operating-system error number, displayed as "{strerror} (os error {n})".
struct OsError {
  int code = 0;

  static OsError last();  // from errno
  std::string display() const;
  std::string debug() const;  // Os { code: 2, message: "No such file or directory" }
  bool operator==(const OsError&) const = default;
};

class WireGuardApiError {
 public:
  // Declaration order is the enumeration's order and must not change.
  enum class Kind : std::uint8_t {
    Interface,
    CommandExecutionFailed,
    KeyDecode,
    CommandExecutionError,
    IpAddrMask,
    MissingDependency,
    UnixSockerError,
    PeerConfigurationError,
    ReadInterfaceError,
    NetlinkError,
    BsdError,
    UserspaceNotSupported,
    KernelNotSupported,
    DnsError,
    SocketClosed,
  };

  static WireGuardApiError interface(std::string text);
  static WireGuardApiError command_execution_failed(OsError error);
  // A command that outlived its time limit and was killed: a
  // CommandExecutionFailed (ETIMEDOUT) whose text says which and when.
  static WireGuardApiError command_stopped(std::string text);
  // A program that could not be started (exec refused it: not executable,
  // a missing interpreter): a CommandExecutionFailed whose text names the
  // program and the system's reason.
  static WireGuardApiError command_not_started(std::string text, OsError error);
  static WireGuardApiError key_decode(KeyDecodeError error);
  static WireGuardApiError command_execution_error(std::string stdout_text, std::string stderr_text);
  static WireGuardApiError ip_addr_mask(IpAddrParseError error);
  static WireGuardApiError missing_dependency(std::string text);
  static WireGuardApiError unix_socker_error(std::string text);
  static WireGuardApiError peer_configuration_error(std::string text);
  static WireGuardApiError read_interface_error(std::string text);
  static WireGuardApiError netlink_error(std::string text);
  static WireGuardApiError bsd_error(std::string text);
  static WireGuardApiError userspace_not_supported();
  static WireGuardApiError kernel_not_supported();
  static WireGuardApiError dns_error(std::string text);
  static WireGuardApiError socket_closed(std::string text);

  // The same error, marked as the refusal of a caller's input (a bad name,
  // a bad search domain): nothing was changed, and the caller's input is
  // what must change. Display and debug texts stay those of the kind.
  WireGuardApiError refusing_input() &&;
  bool refuses_input() const { return refuses_input_; }

  Kind kind() const { return kind_; }
  // The text payload of the variants that carry one (empty otherwise).
  const std::string& text() const { return text_; }
  const OsError& os_error() const { return os_error_; }
  const KeyDecodeError& key_error() const { return key_error_; }
  const std::string& stdout_text() const { return text_; }
  const std::string& stderr_text() const { return stderr_; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const WireGuardApiError&) const = default;

 private:
  explicit WireGuardApiError(Kind kind) : kind_(kind) {}
  static WireGuardApiError with_text(Kind kind, std::string text);

  Kind kind_;
  bool refuses_input_ = false;
  std::string text_;    // the text payload, or the stdout of CommandExecutionError
  std::string stderr_;  // CommandExecutionError only
  OsError os_error_;
  KeyDecodeError key_error_{KeyDecodeError::Kind::InvalidLength};
};

// What the host library's operations return when they produce no value.
using ApiResult = std::expected<void, WireGuardApiError>;

}  // namespace orvanel_nuvrel
