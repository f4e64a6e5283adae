// NetlinkTransportError: the display texts of its fifteen variants.

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>

#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

using Kind = NetlinkTransportError::Kind;

// One row of the table below: a fully built error next to the exact text display() must return.
// The row holds an error object rather than a kind because some variants carry data, such as an
// errno or a link name, and get it through their static factories.
struct DisplayCase {
  NetlinkTransportError error;
  std::string display;
};

class DisplayTest : public ::testing::TestWithParam<DisplayCase> {};

// Compares whole strings, so a change in wording, quoting or number format fails here.
TEST_P(DisplayTest, ShowsItsFixedText) { EXPECT_EQ(GetParam().error.display(), GetParam().display); }

// The payload code is shown by magnitude: -ENODEV and ENODEV both read as os error 19. INT_MIN is
// the edge case, since its magnitude 2147483648 does not fit an int and negating it as one would
// overflow. The link cases cover both the absent kind and the quoted one.
INSTANTIATE_TEST_SUITE_P(
    Variants, DisplayTest,
    ::testing::Values(
        DisplayCase{NetlinkTransportError(Kind::UnexpectedPayload), "Unexpected netlink payload"},
        DisplayCase{NetlinkTransportError(Kind::SendFailure), "Failed to send netlink request"},
        DisplayCase{NetlinkTransportError(Kind::AttributeNotFound), "Attribute value not found"},
        DisplayCase{NetlinkTransportError::socket_error(EACCES), "Socket error: Permission denied (os error 13)"},
        DisplayCase{NetlinkTransportError::read_response("malformed WGPEER_A_ENDPOINT"), "Failed to read response"},
        DisplayCase{NetlinkTransportError::payload_error(-ENODEV, {}),
                    "Netlink payload error: No such device (os error 19)"},
        DisplayCase{NetlinkTransportError::payload_error(ENODEV, {}),
                    "Netlink payload error: No such device (os error 19)"},
        DisplayCase{NetlinkTransportError::payload_error(INT_MIN, {}),
                    "Netlink payload error: Unknown error 2147483648 (os error 2147483648)"},
        DisplayCase{NetlinkTransportError(Kind::CreateLinkFailed), "Failed to create WireGuard interface"},
        DisplayCase{NetlinkTransportError(Kind::DeleteLinkFailed), "Failed to delete WireGuard interface"},
        DisplayCase{NetlinkTransportError(Kind::FileAlreadyExists), "File already exists"},
        DisplayCase{NetlinkTransportError(Kind::AddRouteFailed), "Add route error"},
        DisplayCase{NetlinkTransportError(Kind::NotFound), "No such file"},
        DisplayCase{NetlinkTransportError(Kind::AddRuleFailed), "Failed to add rule"},
        DisplayCase{NetlinkTransportError(Kind::DeleteRuleFailed), "Failed to delete rule"},
        DisplayCase{NetlinkTransportError(Kind::DumpInterrupted),
                    "Netlink dump interrupted repeatedly by changes in the kernel"},
        DisplayCase{NetlinkTransportError::not_wireguard_link("eth0", std::nullopt),
                    "Interface eth0 exists and is not a WireGuard link (no link kind)"},
        DisplayCase{NetlinkTransportError::not_wireguard_link("br0", "bridge"),
                    "Interface br0 exists and is not a WireGuard link (link kind \"bridge\")"}));

// The debug form wraps the text in the variant's name and escapes the quotes inside it, so the
// link kind "dummy" arrives with backslashes.
TEST(NetlinkTransportErrorTest, NamesTheLinkOfAnotherKindInItsDebugForm) {
  EXPECT_EQ(NetlinkTransportError::not_wireguard_link("d0", "dummy").debug(),
            "NotWireGuardLink(\"Interface d0 exists and is not a WireGuard link (link kind \\\"dummy\\\")\")");
  // A variant without data prints its bare name, with no parentheses.
  EXPECT_EQ(NetlinkTransportError(Kind::DumpInterrupted).debug(), "DumpInterrupted");
}

// The description is reachable through text() and debug() only; display() keeps to its fixed
// sentence, as the table above checks with another description.
TEST(NetlinkTransportErrorTest, KeepsTheReadResponseDescriptionOutOfTheDisplay) {
  const auto error = NetlinkTransportError::read_response("message length 8 is shorter than its header");
  EXPECT_EQ(error.text(), "message length 8 is shorter than its header");
  EXPECT_EQ(error.debug(), "ReadResponse(\"message length 8 is shorter than its header\")");
}

}  // namespace
}  // namespace orvanel_nuvrel::netlink
