/*
 * Pins the text forms of the API's error type and of the operating system errors it can wrap. A
 * table holds one case per way of building an error, and a single parameterised test compares its
 * kind number, its short display text and its detailed debug text. Two plain tests then cover the
 * payload accessors with equality, and OsError by itself.
 */
#include "orvanel_nuvrel/model/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvanel_nuvrel {
namespace {

using Kind = WireGuardApiError::Kind;

// `variant_index` fixes the number behind each kind, so reordering the enumeration fails here even
// when all the texts stay the same.
struct ErrorCase {
  std::string name;
  WireGuardApiError error;
  int variant_index;
  std::string display;
  std::string debug;
};
// Names the case in a failure message instead of having the whole structure printed.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class WireGuardApiErrorForms : public testing::TestWithParam<ErrorCase> {};

TEST_P(WireGuardApiErrorForms, DisplayAndDebug) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(static_cast<int>(c.error.kind()), c.variant_index);
  EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(c.error.debug(), c.debug);
}

// CommandStopped shares index 1 with CommandExecutionFailed: a stopped command is the same kind
// with error code 110 and an explanation added to both texts. Display can hold less than debug:
// for KeyDecode it leaves out the cause, and for CommandExecutionError it shows stdout with its
// raw line break but not stderr, while debug quotes and escapes both.
INSTANTIATE_TEST_SUITE_P(
    Variants, WireGuardApiErrorForms,
    testing::Values(
        ErrorCase{"Interface", WireGuardApiError::interface("no \"wg0\""), 0, "Interface setup error: no \"wg0\"",
                  "Interface(\"no \\\"wg0\\\"\")"},
        ErrorCase{"CommandExecutionFailed", WireGuardApiError::command_execution_failed(OsError{EPIPE}), 1,
                  "Command execution failed", "CommandExecutionFailed(Os { code: 32, message: \"Broken pipe\" })"},
        ErrorCase{"CommandStopped", WireGuardApiError::command_stopped("ip did not finish within 30 s and was stopped"),
                  1, "Command execution failed: ip did not finish within 30 s and was stopped",
                  "CommandExecutionFailed(Os { code: 110, message: \"Connection timed out\" }, \"ip did not finish "
                  "within 30 s and was stopped\")"},
        ErrorCase{"KeyDecode",
                  WireGuardApiError::key_decode({.kind = KeyDecodeError::Kind::InvalidLength, .length = 43}), 2,
                  "WireGuard key error", "KeyDecode(InvalidLength(43))"},
        ErrorCase{"CommandExecutionError", WireGuardApiError::command_execution_error("out\n", "resolvconf: bad\n"), 3,
                  "Command returned error status: `out\n`",
                  "CommandExecutionError { stdout: \"out\\n\", stderr: \"resolvconf: bad\\n\" }"},
        ErrorCase{"IpAddrMask", WireGuardApiError::ip_addr_mask({}), 4, "IP address/mask error",
                  "IpAddrMask(IpAddrParseError)"},
        ErrorCase{"MissingDependency", WireGuardApiError::missing_dependency("resolvconf"), 5,
                  "Required dependency not found, details: resolvconf", "MissingDependency(\"resolvconf\")"},
        ErrorCase{"UnixSockerError", WireGuardApiError::unix_socker_error("x"), 6, "Unix socket error: x",
                  "UnixSockerError(\"x\")"},
        ErrorCase{"PeerConfigurationError", WireGuardApiError::peer_configuration_error("x"), 7,
                  "Peer configuration error: x", "PeerConfigurationError(\"x\")"},
        ErrorCase{"ReadInterfaceError", WireGuardApiError::read_interface_error("x"), 8, "Interface data read error: x",
                  "ReadInterfaceError(\"x\")"},
        ErrorCase{"NetlinkError", WireGuardApiError::netlink_error("Add route error"), 9,
                  "Netlink error: Add route error", "NetlinkError(\"Add route error\")"},
        ErrorCase{"BsdError", WireGuardApiError::bsd_error("x"), 10, "BSD error: x", "BsdError(\"x\")"},
        ErrorCase{"UserspaceNotSupported", WireGuardApiError::userspace_not_supported(), 11,
                  "Userspace support is not available on this platform", "UserspaceNotSupported"},
        ErrorCase{"KernelNotSupported", WireGuardApiError::kernel_not_supported(), 12,
                  "Kernel support is not available on this platform", "KernelNotSupported"},
        ErrorCase{"DnsError", WireGuardApiError::dns_error("x"), 13, "DNS error: x", "DnsError(\"x\")"},
        ErrorCase{"SocketClosed", WireGuardApiError::socket_closed(""), 14,
                  "Socket is closed: ", "SocketClosed(\"\")"}));

TEST(WireGuardApiError, KeepsItsPayloads) {
  const auto command = WireGuardApiError::command_execution_error("out", "err");
  EXPECT_EQ(command.stdout_text(), "out");
  EXPECT_EQ(command.stderr_text(), "err");
  EXPECT_EQ(WireGuardApiError::dns_error("d").text(), "d");
  EXPECT_EQ(WireGuardApiError::command_execution_failed(OsError{ENOENT}).os_error(), OsError{ENOENT});
  // The kind takes part in the comparison, so equal texts under different kinds are still
  // different errors.
  EXPECT_NE(WireGuardApiError::dns_error("a"), WireGuardApiError::netlink_error("a"));
}

TEST(OsError, Forms) {
  EXPECT_EQ(OsError{ENOENT}.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError{ENOENT}.debug(), "Os { code: 2, message: \"No such file or directory\" }");
  // A number the system has no message for still gives a usable text, with the number in both
  // halves.
  EXPECT_EQ(OsError{9999}.display(), "Unknown error 9999 (os error 9999)");
  // last() reads errno, which nearly any library call may overwrite, so nothing may come between
  // setting it and the check.
  errno = EACCES;
  EXPECT_EQ(OsError::last(), OsError{EACCES});
}

}  // namespace
}  // namespace orvanel_nuvrel
