/*
 * Checks how addresses, addresses with a prefix, and address-port pairs are read from text and
 * written back. The accepting suites share one pair of input and display form, and parse the
 * displayed text again to show that it leads back to an equal value. The refusing suites expect an
 * empty optional for IpAddr and SocketAddr, and an error object for IpAddrMask. Plain tests cover
 * what text alone does not show, such as byte order, hashing and scope ids.
 */
#include "orvanel_nuvrel/model/net.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace orvanel_nuvrel {
namespace {

// An accepted text and the display form it reads back as.
struct Accepted {
  std::string text;
  std::string display;
};
// Quotes the text, so the exact input can be seen in test output.
void PrintTo(const Accepted& c, std::ostream* out) { *out << testing::PrintToString(c.text); }

// ---- IpAddr ----

class IpAddrParseAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(IpAddrParseAccepts, AndDisplaysTheStandardForm) {
  const auto addr = IpAddr::parse(GetParam().text);
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->display(), GetParam().display);
  // Display has to be a fixed point: its output must parse to the same value, even where the input
  // was spelled differently.
  EXPECT_EQ(IpAddr::parse(addr->display()), addr);
}

// The longest zero run wins over an earlier, shorter one: in 2001:0:0:1:0:0:0:1 the run of three
// is shortened and the run of two stays. The group pair c000:201 holds the bytes 192, 0, 2 and 1,
// so the ::ffff: address shows them in dotted form, while the same bytes after 64:ff9b:: stay in
// hex.
INSTANTIATE_TEST_SUITE_P(Texts, IpAddrParseAccepts,
                         testing::Values(Accepted{"192.0.2.1", "192.0.2.1"}, Accepted{"0.0.0.0", "0.0.0.0"},
                                         Accepted{"255.255.255.255", "255.255.255.255"},
                                         Accepted{"2001:db8::1", "2001:db8::1"}, Accepted{"2001:DB8::1", "2001:db8::1"},
                                         Accepted{"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
                                         Accepted{"::", "::"}, Accepted{"::1", "::1"},
                                         Accepted{"2001:db8::", "2001:db8::"},
                                         // Only a run of two or more zero groups is shortened, the first of equal runs.
                                         Accepted{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
                                         Accepted{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                                         Accepted{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
                                         Accepted{"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
                                         Accepted{"::ffff:c000:201", "::ffff:192.0.2.1"},
                                         Accepted{"64:ff9b::192.0.2.1", "64:ff9b::c000:201"}));

class IpAddrParseRefuses : public testing::TestWithParam<std::string> {};

TEST_P(IpAddrParseRefuses, Text) { EXPECT_EQ(IpAddr::parse(GetParam()), std::nullopt); }

INSTANTIATE_TEST_SUITE_P(Texts, IpAddrParseRefuses,
                         testing::Values("", "localhost", "example.com", "010.0.0.1", "1.2.3", "1.2.3.4.5", "256.0.0.1",
                                         "0x1.0.0.1", " 192.0.2.1", "192.0.2.1 ", "[2001:db8::1]", "fe80::1%eth0",
                                         "fe80::1%1", "2001:db8::/32", "2001:db8:::1", "1:2:3:4:5:6:7:8:9",
                                         std::string("192.0.2.1\0", 10), std::string(100, '1')));

TEST(IpAddr, FamilyOctetsAndOrder) {
  const auto v4 = *IpAddr::parse("192.0.2.1");
  const auto v6 = *IpAddr::parse("2001:db8::1");
  EXPECT_TRUE(v4.is_v4());
  EXPECT_EQ(std::vector<std::uint8_t>(v4.octets().begin(), v4.octets().end()),
            (std::vector<std::uint8_t>{192, 0, 2, 1}));
  EXPECT_TRUE(v6.is_v6());
  EXPECT_EQ(v6.octets().size(), 16u);
  // Octets are in network order: the first group, 2001, is stored as 0x20 and then 0x01.
  EXPECT_EQ(v6.octets()[1], 0x01);
  EXPECT_EQ(v6.octets()[15], 0x01);
  // A default address is the unspecified one of IPv4, which is why it differs from "::" below
  // although both consist of zero bytes.
  EXPECT_TRUE(IpAddr().is_unspecified());
  EXPECT_TRUE(IpAddr::parse("::")->is_unspecified());
  EXPECT_FALSE(v4.is_unspecified());
  // The same bytes in another family are another address.
  EXPECT_NE(*IpAddr::parse("::"), IpAddr());
}

// ---- IpAddrMask ----

class IpAddrMaskParseAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(IpAddrMaskParseAccepts, AndDisplaysAddressAndPrefix) {
  const auto mask = IpAddrMask::parse(GetParam().text);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(mask->display(), GetParam().display);
  EXPECT_EQ(IpAddrMask::parse(mask->display()), mask);
}

// Without a slash the prefix is the full width, 32 or 128. The prefix number may have a plus sign
// and any number of leading zeros, so its limit is on the value and not on the digit count:
// "+0000000024" reads as 24.
INSTANTIATE_TEST_SUITE_P(Texts, IpAddrMaskParseAccepts,
                         testing::Values(Accepted{"10.0.0.1", "10.0.0.1/32"}, Accepted{"fd00::1", "fd00::1/128"},
                                         Accepted{"10.0.0.5/24", "10.0.0.5/24"},  // host bits kept
                                         Accepted{"10.0.0.1/+24", "10.0.0.1/24"},
                                         Accepted{"10.0.0.1/024", "10.0.0.1/24"},
                                         Accepted{"10.0.0.1/+0000000024", "10.0.0.1/24"},
                                         Accepted{"0.0.0.0/0", "0.0.0.0/0"}, Accepted{"10.0.0.1/32", "10.0.0.1/32"},
                                         Accepted{"::/0", "::/0"}, Accepted{"FD00::1/128", "fd00::1/128"},
                                         Accepted{"2001:db8::/32", "2001:db8::/32"}));

class IpAddrMaskParseRefuses : public testing::TestWithParam<std::string> {};

TEST_P(IpAddrMaskParseRefuses, Text) {
  const auto mask = IpAddrMask::parse(GetParam());
  ASSERT_FALSE(mask.has_value());
  // The same message is expected for every refused text, so a caller cannot tell a bad address
  // from a bad prefix by it.
  EXPECT_EQ(mask.error().display(), "IP address/mask parse error");
}

// The large prefixes probe narrow integers: 256 would wrap to 0 in eight bits, and 99999999999
// does not fit in 32 bits. 255 does fit in a byte, so it has to fail against the limit of 128.
// "-0" is refused although its value would be in range.
INSTANTIATE_TEST_SUITE_P(Texts, IpAddrMaskParseRefuses,
                         testing::Values("", "/24", "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/-0", "10.0.0.1/+",
                                         "10.0.0.1/++24", "10.0.0.1/33", "10.0.0.1/256", "10.0.0.1/99999999999",
                                         "fd00::1/129", "fd00::1/255", "10.0.0.1/24/", "10.0.0.1/24/8", "10.0.0.1/ 24",
                                         "10.0.0.1/24 ", " 10.0.0.1/24", "10.0.0.1 /24", "10.0.0.1/2a", "10.0.0.1/0x18",
                                         "example.com", "example.com/24", "[fd00::1]/64", "fe80::1%eth0/64",
                                         "010.0.0.1/8"));

TEST(IpAddrMask, DebugForm) {
  EXPECT_EQ(IpAddrMask::parse("10.0.0.1/24")->debug(), "IpAddrMask { ip: 10.0.0.1, cidr: 24 }");
  // The prefix left out of the text shows up as the filled-in 128.
  EXPECT_EQ(IpAddrMask::parse("2001:db8::1")->debug(), "IpAddrMask { ip: 2001:db8::1, cidr: 128 }");
  EXPECT_EQ(IpAddrParseError{}.debug(), "IpAddrParseError");
}

TEST(IpAddrMask, EqualityAndHashCoverFamilyAddressAndPrefix) {
  // The entries differ pairwise in prefix, address or family alone, so leaving one of these out of
  // the comparison would merge two of them and lower the size.
  const std::unordered_set<IpAddrMask> masks{*IpAddrMask::parse("10.0.0.1/24"), *IpAddrMask::parse("10.0.0.1/25"),
                                             *IpAddrMask::parse("10.0.0.2/24"), *IpAddrMask::parse("::/0"),
                                             *IpAddrMask::parse("0.0.0.0/0")};
  EXPECT_EQ(masks.size(), 5u);
  EXPECT_TRUE(masks.contains(*IpAddrMask::parse("10.0.0.1/+024")));
  EXPECT_FALSE(masks.contains(*IpAddrMask::parse("10.0.0.0/24")));
}

// ---- SocketAddr ----

class SocketAddrParseAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(SocketAddrParseAccepts, AndDisplaysTheStandardForm) {
  const auto addr = SocketAddr::parse(GetParam().text);
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->display(), GetParam().display);
  EXPECT_EQ(SocketAddr::parse(addr->display()), addr);
}

// Leading zeros in the port are accepted and dropped, and 0 and 65535 are the ends of its range.
// An IPv6 address needs brackets to keep its colons apart from the one before the port.
INSTANTIATE_TEST_SUITE_P(Texts, SocketAddrParseAccepts,
                         testing::Values(Accepted{"192.0.2.1:51820", "192.0.2.1:51820"},
                                         Accepted{"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
                                         Accepted{"[2001:DB8:0::1]:443", "[2001:db8::1]:443"},
                                         Accepted{"0.0.0.0:0", "0.0.0.0:0"},
                                         Accepted{"192.0.2.1:65535", "192.0.2.1:65535"},
                                         Accepted{"192.0.2.1:051820", "192.0.2.1:51820"},
                                         Accepted{"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1"}));

class SocketAddrParseRefuses : public testing::TestWithParam<std::string> {};

TEST_P(SocketAddrParseRefuses, Text) { EXPECT_EQ(SocketAddr::parse(GetParam()), std::nullopt); }

INSTANTIATE_TEST_SUITE_P(Texts, SocketAddrParseRefuses,
                         testing::Values("", "192.0.2.1", "192.0.2.1:", ":51820", "192.0.2.1:65536", "192.0.2.1:-1",
                                         "192.0.2.1:+80", "192.0.2.1:0x50", "192.0.2.1: 80", "2001:db8::1:51820",
                                         "[2001:db8::1]", "[2001:db8::1]51820", "[192.0.2.1]:51820",
                                         "[fe80::1%2]:51820", "vpn.example.com:51820", "localhost:51820",
                                         "192.0.2.1:51820:1"));

TEST(SocketAddr, DisplaysAScopedIpv6AddressWithItsScope) {
  // Built field by field because parse() refuses a scope, as the "[fe80::1%2]:51820" row shows.
  // The display form of a scoped address therefore does not round-trip.
  const SocketAddr addr{.ip = *IpAddr::parse("fe80::1"), .port = 51820, .flowinfo = 0, .scope_id = 3};
  EXPECT_EQ(addr.display(), "[fe80::1%3]:51820");
  EXPECT_EQ(addr.debug(), "[fe80::1%3]:51820");
}

}  // namespace
}  // namespace orvanel_nuvrel
