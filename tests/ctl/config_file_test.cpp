// Reading WireGuard configuration files: what reaches the request, and
// every refusal with its line. No error may carry key material.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/config_file.hpp"
#include "ctl/create_request.hpp"
#include "orvanel_nuvrel/model/key.hpp"

namespace kestrune::ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Real-looking keys: the test checks that neither form ever shows.
const std::string private_key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string preshared_key = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// The requests carry keys as hex while files hold base64. The parse result is dereferenced
// unchecked, so pass only well-formed keys.
std::string hex(const std::string& base64) { return orvanel_nuvrel::Key::parse(base64)->to_hex(); }

// Names resolve to a fixed address; "nowhere.example" does not resolve.
std::expected<std::string, std::string> fake_resolve(const std::string& host, std::uint16_t port) {
  // Answering lookups here keeps the tests off the network; the error text is what the
  // EndpointUnresolvable case looks for after the 'Endpoint: ' prefix.
  if (host == "nowhere.example") return std::unexpected("cannot resolve 'nowhere.example': Name or service not known");
  if (host == "vpn.example") return "203.0.113.7:" + std::to_string(port);
  // A host with a colon is an IPv6 literal, which needs brackets to keep its own colons apart from
  // the port's: 2001:db8::2 and 51820 give [2001:db8::2]:51820.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::expected<InterfaceFile, ConfigFileError> parse(const std::string& text) {
  return parse_config_file(text, "wg0.conf", fake_resolve);
}

// Mixes the forms a file may take: keys and section names in other cases, repeated Address, DNS
// and AllowedIPs lines, comma lists, a trailing comment, and addresses with and without a prefix
// length. The second peer reuses the private key's text as its public key, since any well-formed
// key will do there.
const std::string full_file =
    "# home tunnel\n"
    "[Interface]\n"
    "PrivateKey = " +
    private_key +
    "\n"
    "Address = 198.51.100.1/24, 2001:db8::1\n"
    "address=203.0.113.9/32   # repeated, lower case\n"
    "ListenPort = 51820\n"
    "DNS = 192.0.2.53, 2001:db8::53\n"
    "DNS = home.example\n"
    "\n"
    "[Peer]\n"
    "PublicKey = " +
    public_key +
    "\n"
    "PresharedKey = " +
    preshared_key +
    "\n"
    "Endpoint = vpn.example:51821\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "PersistentKeepalive = 25\n"
    "[peer]\n"
    "publickey = " +
    private_key +
    "\n"
    "Endpoint = [2001:db8::2]:51820\n"
    "AllowedIPs = 198.51.100.2\n"
    "AllowedIPs = 198.51.100.3/32\n";

TEST(ConfigFile, FullFileBecomesOneCreateRequest) {
  const auto file = parse(full_file);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const auto request = create_request(*file, "home");

  const auto& config = request.config();
  EXPECT_EQ(config.name(), "home");
  EXPECT_EQ(config.prvkey(), hex(private_key));
  // Repeated lines add to the list in file order, and a bare address gets its full prefix length:
  // 2001:db8::1 becomes 2001:db8::1/128.
  EXPECT_EQ(config.address(), "198.51.100.1/24,2001:db8::1/128,203.0.113.9/32");
  EXPECT_EQ(config.port(), 51820U);
  ASSERT_TRUE(request.has_dns());
  EXPECT_EQ(request.dns(), "192.0.2.53,2001:db8::53,home.example");

  ASSERT_EQ(config.peers_size(), 2);
  const auto& first = config.peers(0);
  EXPECT_EQ(first.public_key(), hex(public_key));
  EXPECT_EQ(first.preshared_key(), hex(preshared_key));
  EXPECT_EQ(first.endpoint(), "203.0.113.7:51821");
  EXPECT_THAT(first.allowed_ips(), ::testing::ElementsAre("0.0.0.0/0", "::/0"));
  EXPECT_EQ(first.persistent_keepalive_interval(), 25U);

  const auto& second = config.peers(1);
  EXPECT_EQ(second.public_key(), hex(private_key));
  // Optional fields the file leaves out stay unset instead of being sent empty or as zero.
  EXPECT_FALSE(second.has_preshared_key());
  EXPECT_EQ(second.endpoint(), "[2001:db8::2]:51820");
  EXPECT_THAT(second.allowed_ips(), ::testing::ElementsAre("198.51.100.2/32", "198.51.100.3/32"));
  EXPECT_FALSE(second.has_persistent_keepalive_interval());
}

TEST(ConfigFile, MinimalFileSendsNoDnsNoPortNoPeers) {
  const auto file = parse("[Interface]\nPrivateKey=" + private_key + "\n");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const auto request = create_request(*file, "wg0");
  EXPECT_FALSE(request.has_dns());
  EXPECT_EQ(request.config().port(), 0U);
  EXPECT_EQ(request.config().address(), "");
  EXPECT_EQ(request.config().peers_size(), 0);
}

// 'off' ends up like a missing line: the field is absent, not present with the value 0.
TEST(ConfigFile, KeepaliveOffIsNotSent) {
  const auto file = parse("[Interface]\nPrivateKey=" + private_key + "\n[Peer]\nPublicKey=" + public_key +
                          "\nPersistentKeepalive = off\n");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_FALSE(create_request(*file, "wg0").config().peers(0).has_persistent_keepalive_interval());
}

struct Refusal {
  std::string name;
  std::string text;
  // Counted from 1; 0 when the fault belongs to the file as a whole, such as a missing
  // [Interface], and then no line number is displayed.
  std::size_t line;
  std::string message;  // a part of the error message
};

// googletest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the object, whose text may hold keys.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

const std::string head = "[Interface]\nPrivateKey = " + private_key + "\n";  // lines 1, 2
const std::string peer = "[Peer]\nPublicKey = " + public_key + "\n";         // lines 3, 4 after head

class ConfigFileRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ConfigFileRefusal, NamesTheLineAndShowsNoKey) {
  const auto& refusal = GetParam();
  const auto file = parse(refusal.text);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().line, refusal.line);
  EXPECT_THAT(file.error().message, HasSubstr(refusal.message));
  const auto shown = file.error().display();
  EXPECT_THAT(shown, HasSubstr(refusal.line == 0 ? "wg0.conf: " : "wg0.conf:" + std::to_string(refusal.line) + ": "));
  for (const auto& key : {private_key, public_key, preshared_key}) {
    // 40 of the 44 characters are enough to catch a key that was cut or altered near its end, as
    // in BadPublicKey, which keeps 43 and adds '!'.
    EXPECT_THAT(shown, Not(HasSubstr(key.substr(0, 40))));
    EXPECT_THAT(shown, Not(HasSubstr(hex(key).substr(0, 40))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileRefusal,
    ::testing::Values(
        Refusal{"Mtu", head + "MTU = 1280\n", 3, "'MTU' is not supported by kestrune-service except 1420"},
        Refusal{"MtuWithUnit", head + "MTU = 1420b\n", 3, "'MTU' is not supported"},
        Refusal{"Table", head + "Table = off\n", 3, "'Table' is not supported by kestrune-service except auto"},
        Refusal{"TableNumber", head + "Table = 51820\n", 3, "'Table' is not supported"},
        Refusal{"PreUp", head + "PreUp = iptables -A x\n", 3, "'PreUp' is not supported"},
        Refusal{"PostDown", head + "postdown = true\n", 3, "'postdown' is not supported"},
        Refusal{"SaveConfig", head + "SaveConfig = true\n", 3, "'SaveConfig' is not supported"},
        Refusal{"FwMark", head + "FwMark = 51820\n", 3, "'FwMark' is not supported"},
        Refusal{"UnknownInterfaceKey", head + "Colour = blue\n", 3, "unknown key 'Colour' in [Interface]"},
        Refusal{"UnknownPeerKey", head + peer + "Weight = 3\n", 5, "unknown key 'Weight' in [Peer]"},
        Refusal{"StrayKeyLine", head + private_key + "\n", 3, "unknown key (not shown)"},
        Refusal{"KeyInPort", head + "ListenPort = " + private_key + "\n", 3, "ListenPort: (not shown)"},
        Refusal{"KeyAsAddress", head + "Address = " + preshared_key + "\n", 3, "Address: (not shown)"},
        Refusal{"ShortPrivateKey", "[Interface]\nPrivateKey = " + private_key.substr(1) + "\n", 2,
                "PrivateKey is not a valid key"},
        Refusal{"HexPrivateKey", "[Interface]\nPrivateKey = " + hex(private_key) + "\n", 2,
                "PrivateKey is not a valid key"},
        Refusal{"BadPublicKey", head + "[Peer]\nPublicKey = " + public_key.substr(0, 43) + "!\n", 4,
                "PublicKey is not a valid key"},
        Refusal{"BadPresharedKey", head + peer + "PresharedKey = abc\n", 5, "PresharedKey is not a valid key"},
        Refusal{"TwoPrivateKeys", head + "PrivateKey = " + public_key + "\n", 3, "PrivateKey given twice"},
        Refusal{"MissingPrivateKey", "\n[Interface]\nListenPort = 1\n", 2, "[Interface] has no PrivateKey"},
        Refusal{"MissingInterface", peer, 0, "no [Interface] section"},
        Refusal{"EmptyFile", "", 0, "no [Interface] section"},
        Refusal{"SecondInterface", head + "[Interface]\n", 3, "a second [Interface] section"},
        Refusal{"PeerWithoutKey", head + "[Peer]\nAllowedIPs = 198.51.100.2/32\n[Peer]\n", 3,
                "[Peer] has no PublicKey"},
        Refusal{"LastPeerWithoutKey", head + peer + "[Peer]\nEndpoint = 192.0.2.2:1\n", 5, "[Peer] has no PublicKey"},
        Refusal{"KeyBeforeSection", "ListenPort = 1\n" + head, 1, "outside [Interface] or [Peer]"},
        Refusal{"UnknownSection", head + "[Route]\n", 3, "unknown section"},
        Refusal{"UnclosedSection", head + "[Peer\n", 3, "must end with ']'"},
        Refusal{"NoEquals", head + "ListenPort 51820\n", 3, "expected 'Key = value'"},
        Refusal{"BadAddress", head + "Address = 198.51.100.1/33\n", 3, "Address: '198.51.100.1/33' is not"},
        Refusal{"EmptyAddressInList", head + "Address = 198.51.100.1/24,\n", 3, "Address: '' is not"},
        Refusal{"PortTooLarge", head + "ListenPort = 65536\n", 3, "ListenPort: '65536' is not a port"},
        Refusal{"PortSigned", head + "ListenPort = +1\n", 3, "ListenPort: '+1'"},
        Refusal{"BadDns", head + "DNS = 192.0.2.53, bad domain\n", 3, "DNS: 'bad domain' is neither"},
        // The daemon's rule for search domains, applied before anything is sent.
        Refusal{"DnsEmptyLabel", head + "DNS = 192.0.2.53, corp..example\n", 3, "DNS: 'corp..example' is neither"},
        Refusal{"DnsLabelTooLong", head + "DNS = 192.0.2.53, " + std::string(64, 'a') + ".example\n", 3,
                "is neither an IP address nor a search domain"},
        Refusal{"DnsNoBreakSpace",
                head + "DNS = 192.0.2.53, ex\xc2\xa0"
                       "ample.com\n",
                3, "is neither"},
        Refusal{"DnsSemicolon", head + "DNS = 192.0.2.53, example.com;x\n", 3, "is neither"},
        Refusal{"DnsWildcard", head + "DNS = 192.0.2.53, *.example.com\n", 3, "is neither"},
        Refusal{"BadAllowedIp", head + peer + "AllowedIPs = 2001:db8::/129\n", 5, "AllowedIPs: '2001:db8::/129'"},
        Refusal{"BadKeepalive", head + peer + "PersistentKeepalive = 70000\n", 5, "PersistentKeepalive: '70000'"},
        Refusal{"EndpointWithoutPort", head + peer + "Endpoint = 192.0.2.2\n", 5, "Endpoint: expected host:port"},
        Refusal{"EndpointPortZero", head + peer + "Endpoint = 192.0.2.2:0\n", 5, "Endpoint: the port must be"},
        Refusal{"EndpointBareIpv6", head + peer + "Endpoint = 2001:db8::2:51820\n", 5, "needs brackets"},
        Refusal{"EndpointUnclosedBracket", head + peer + "Endpoint = [2001:db8::2:51820\n", 5, "'[' without ']'"},
        Refusal{"EndpointUnresolvable", head + peer + "Endpoint = nowhere.example:51820\n", 5,
                "Endpoint: cannot resolve 'nowhere.example'"}),
    [](const ::testing::TestParamInfo<Refusal>& refusal) { return refusal.param.name; });

TEST(ConfigFile, CommentsAndBlanksAreSkippedAndLinesCounted) {
  const auto file = parse("  # comment\n\n[Interface]   # trailing\n\tPrivateKey = " + private_key +
                          "  # comment\r\nListenPort = x\n");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().line, 5U);
}

struct InterfaceName {
  std::string path;
  std::string stem;
  bool valid;
};

class DefaultInterfaceName : public ::testing::TestWithParam<InterfaceName> {};

TEST_P(DefaultInterfaceName, IsTheFileStem) {
  EXPECT_EQ(default_interface_name(GetParam().path), GetParam().stem);
  EXPECT_EQ(!interface_name_problem(GetParam().stem), GetParam().valid)
      << interface_name_problem(GetParam().stem).value_or("");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultInterfaceName,
    ::testing::Values(InterfaceName{"/etc/wireguard/home.conf", "home", true}, InterfaceName{"wg0.conf", "wg0", true},
                      InterfaceName{"wg0", "wg0", true}, InterfaceName{"a.b.conf", "a.b", true},
                      InterfaceName{"/x/sixteen-letters.conf", "sixteen-letters", true},
                      InterfaceName{"/x/seventeen-letter.conf", "seventeen-letter", false},
                      InterfaceName{"/x/with space.conf", "with space", false},
                      InterfaceName{"/x/.conf", ".conf", true},
                      // The daemon's rule, not wg-quick's narrower one.
                      InterfaceName{"/x/wg@0.conf", "wg@0", true}, InterfaceName{"/x/-x.conf", "-x", false},
                      InterfaceName{"/x/..conf", ".", false}, InterfaceName{"/x/wg%d.conf", "wg%d", false}));

// The read fails before there is any text to parse, so there is no line to report.
TEST(ConfigFile, UnreadableFileIsReportedWithoutLine) {
  const auto file = read_config_file("/nonexistent/wg0.conf", fake_resolve);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().display(), "/nonexistent/wg0.conf: does not exist");
}

// Other values of these two settings are refused, as in the Mtu and Table cases; 'Auto' shows that
// the value's case doesn't matter. A peer with nothing but a public key is also enough.
TEST(ConfigFile, TheDaemonsOwnMtuAndTableAutoAreAccepted) {
  const auto file = parse(head + "MTU = 1420\ntable = Auto\n" + peer);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(file->peers.size(), 1U);
}

}  // namespace
}  // namespace kestrune::ctl
