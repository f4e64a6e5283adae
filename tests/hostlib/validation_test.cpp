#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "orvanel_nuvrel/model/debug_format.hpp"

#include "orvanel_nuvrel/host_operations/validation.hpp"

namespace {

using orvanel_nuvrel::WireGuardApiError;

// The name is a std::string, not a C string, so that a case can hold an embedded NUL byte.
struct NameCase {
  std::string name;
  bool valid;
  // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Quoting matters
  // because the table holds control characters and empty names, which would be unreadable or
  // invisible if printed raw.
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << orvanel_nuvrel::debug_quote(c.name); }
};

class InterfaceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(InterfaceNameTest, AcceptsOnlySafeKernelNames) {
  const auto& [name, valid] = GetParam();
  const auto result = orvanel_nuvrel::validate_interface_name(name);
  EXPECT_EQ(result.has_value(), valid) << name;
  if (!valid) {
    // EXPECT_EQ above lets the test go on after a mismatch, so this assertion stops it before
    // error() is called on a result that holds none.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::Interface);
    EXPECT_TRUE(result.error().display().starts_with("Interface setup error: invalid interface name "))
        << result.error().display();
  }
}

// The length limit is tested from both sides: "kestrune-tun-15" has 15 bytes and passes, one byte
// more fails. A dash is refused only in front, so "x-" passes and "-d" does not; "." and ".." are
// refused as whole names, while "..." is fine. The NUL case needs the explicit length 3, since a
// plain literal would end up as the valid name "wg". Literals are split after a hex escape because
// a following "0" would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(Names, InterfaceNameTest,
                         ::testing::Values(NameCase{"wg0", true}, NameCase{"a", true},
                                           NameCase{"kestrune-tun-15", true}, NameCase{"wg_0.home@x", true},
                                           NameCase{"x-", true}, NameCase{"", false},
                                           NameCase{"kestrune-tunnel0", false} /* 16 bytes */, NameCase{"-d", false},
                                           NameCase{"-", false}, NameCase{".", false}, NameCase{"..", false},
                                           NameCase{"...", true}, NameCase{"wg/0", false}, NameCase{"wg:0", false},
                                           NameCase{"wg 0", false}, NameCase{"wg\t0", false}, NameCase{"wg\n0", false},
                                           NameCase{"wg\r", false}, NameCase{std::string("wg\0", 3), false},
                                           NameCase{"wg\x1b", false}, NameCase{"wg\x7f", false},
                                           NameCase{"wg%d", false}, NameCase{"%", false},
                                           // no-break space, zero-width space, right-to-left override, Latin-1 byte
                                           NameCase{"wg\xc2\xa0"
                                                    "0",
                                                    false},
                                           NameCase{"wg\xe2\x80\x8b"
                                                    "0",
                                                    false},
                                           NameCase{"\xe2\x80\xae"
                                                    "0gw",
                                                    false},
                                           NameCase{"wg\xe9", false}));

TEST(InterfaceNameTest, OversizedNameIsQuotedByItsFirst32Characters) {
  const auto refused = orvanel_nuvrel::validate_interface_name(std::string(4 << 20, 'w'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Interface setup error: invalid interface name \"" + std::string(32, 'w') +
                                           "\"... (4194304 bytes): it must be 1 to 15 bytes long");
  EXPECT_TRUE(refused.error().refuses_input());
}

// The parameterised suite is registered with its prefix, as Names/InterfaceNameTest, so this plain
// suite can use the bare name without clashing over the fixture.
TEST(InterfaceNameTest, NamesTheProblem) {
  EXPECT_EQ(orvanel_nuvrel::validate_interface_name("-d").error().display(),
            "Interface setup error: invalid interface name \"-d\": it must not begin with \"-\"");
  EXPECT_EQ(orvanel_nuvrel::validate_interface_name("").error().display(),
            "Interface setup error: invalid interface name \"\": it must be 1 to 15 bytes long");
  // The line break must come out as a backslash and an "n", which keeps the message on one line.
  EXPECT_EQ(orvanel_nuvrel::validate_interface_name("a\nb").error().display(),
            "Interface setup error: invalid interface name \"a\\nb\": it must not contain white space");
  EXPECT_EQ(orvanel_nuvrel::validate_interface_name("wg%d").error().display(),
            "Interface setup error: invalid interface name \"wg%d\": it must not contain \"%\"");
  // A no-break space is reported as a non-ASCII character, not as white space. Its two bytes
  // appear unescaped in the quoted name, unlike the line break above.
  EXPECT_EQ(orvanel_nuvrel::validate_interface_name("wg\xc2\xa0"
                                                    "0")
                .error()
                .display(),
            "Interface setup error: invalid interface name \"wg\xc2\xa0"
            "0\": it must hold printable ASCII characters only");
  EXPECT_TRUE(orvanel_nuvrel::validate_interface_name("wg\xc2\xa0"
                                                      "0")
                  .error()
                  .refuses_input());
}

// A DNS name of `length` bytes: labels of 50 bytes and dots.
std::string dns_name(std::size_t length) {
  // Index 50, 101, 152 and so on become dots. For 253 this gives four labels of 50 bytes, each
  // with its dot (204 bytes), and a last label of 49. The length must be at least 1, because
  // back() below needs a non-empty string.
  std::string name;
  while (name.size() < length) name += (name.size() % 51 == 50) ? '.' : 'a';
  // A length that is a multiple of 51 would end in a dot, which the validator treats differently
  // from a letter. With 51, the result is a single label of 51 bytes, still below the label limit
  // of 63.
  if (name.back() == '.') name.back() = 'a';
  return name;
}

struct DomainCase {
  std::string domain;
  bool valid;
  friend void PrintTo(const DomainCase& c, std::ostream* os) { *os << orvanel_nuvrel::debug_quote(c.domain); }
};

class SearchDomainTest : public ::testing::TestWithParam<DomainCase> {};

TEST_P(SearchDomainTest, AcceptsOnlyAsciiDnsNames) {
  const auto& [domain, valid] = GetParam();
  const auto result = orvanel_nuvrel::validate_search_domain(domain);
  EXPECT_EQ(result.has_value(), valid) << domain;
  if (!valid) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), WireGuardApiError::Kind::DnsError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Domains, SearchDomainTest,
    ::testing::Values(DomainCase{"example.org", true}, DomainCase{"corp.example.com.", true},
                      // Beyond ASCII: an IDN is given in its ASCII form.
                      DomainCase{"b\xc3\xbcro.example", false}, DomainCase{"xn--bro-hoa.example", true},
                      DomainCase{"_tcp.corp-1.example", true},
                      // no-break space, direction override
                      DomainCase{"ex\xc2\xa0"
                                 "ample.com",
                                 false},
                      DomainCase{"ex\xe2\x80\xae"
                                 "ample.com",
                                 false},
                      // resolv.conf comments, escapes, quotes and wildcards
                      DomainCase{"example.com#x", false}, DomainCase{"example.com;x", false},
                      DomainCase{"ex\\ample.com", false}, DomainCase{"\"example.com\"", false},
                      DomainCase{"*.example.com", false}, DomainCase{"a/b.example", false},
                      DomainCase{"a:b.example", false}, DomainCase{"a%b.example", false},
                      DomainCase{"example.org\nnameserver 203.0.113.66", false},
                      DomainCase{"example.org nameserver", false}, DomainCase{"a\tb", false}, DomainCase{"a\rb", false},
                      DomainCase{std::string("a\0b", 3), false}, DomainCase{"a\x7f", false}, DomainCase{"", true},
                      DomainCase{std::string(63, 'a') + ".example", true},
                      DomainCase{std::string(64, 'a') + ".example", false}, DomainCase{"a..example", false},
                      DomainCase{".example", false}, DomainCase{".", false}, DomainCase{dns_name(253), true},
                      DomainCase{dns_name(253) + ".", true}, DomainCase{dns_name(254), false},
                      DomainCase{std::string(3'000'000, 'a'), false}));

// A list of exactly max_search_domains entries passes and one more is refused. All entries are the
// same name, so repeats count towards the limit.
TEST(SearchDomainTest, TheCountIsBounded) {
  const std::vector<std::string> most(orvanel_nuvrel::max_search_domains, "example.org");
  EXPECT_TRUE(orvanel_nuvrel::validate_search_domains(most));
  auto too_many = most;
  too_many.emplace_back("example.org");
  const auto refused = orvanel_nuvrel::validate_search_domains(too_many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "DNS error: 33 search domains given; at most 32 are accepted");
  EXPECT_TRUE(refused.error().refuses_input());
}

TEST(SearchDomainTest, NamesTheProblem) {
  EXPECT_EQ(orvanel_nuvrel::validate_search_domain("a\nnameserver 203.0.113.66").error().display(),
            "DNS error: invalid search domain \"a\\nnameserver 203.0.113.66\": it must not contain white space");
  EXPECT_EQ(orvanel_nuvrel::validate_search_domain("ex\xe2\x80\xae"
                                                   "ample.com")
                .error()
                .display(),
            "DNS error: invalid search domain \"ex\xe2\x80\xae"
            "ample.com\": its labels must hold ASCII letters, digits, \"-\" and \"_\" only");
  // An oversized domain is named by its start only.
  EXPECT_EQ(orvanel_nuvrel::validate_search_domain(std::string(4 << 20, 'a')).error().display(),
            "DNS error: invalid search domain \"" + std::string(256, 'a') +
                "\"... (4194304 bytes): it must be a DNS name of 1 to 253 bytes");
}

}  // namespace
