// How kestrunectl shows durations, sizes and whole updates.

#include <gtest/gtest.h>

#include <string>

#include "ctl/endpoint.hpp"
#include "ctl/show_format.hpp"
#include "ctl/status_text.hpp"
#include "orvanel_nuvrel/model/key.hpp"

namespace kestrune::ctl {
namespace {

struct Duration {
  std::uint64_t seconds;
  std::string text;
};

class DurationFormat : public ::testing::TestWithParam<Duration> {};
TEST_P(DurationFormat, ReadsLikeWgShow) { EXPECT_EQ(format_duration(GetParam().seconds), GetParam().text); }
// Units that are zero are left out, a count of one is singular, and a year is 365 days, so 366
// days read as 1 year, 1 day. The last case is the largest uint64_t value: after the years and 26
// days, 25215 seconds remain, which is 7 hours and 15 seconds with no minutes to show.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurationFormat,
    ::testing::Values(Duration{0, "0 seconds"}, Duration{1, "1 second"}, Duration{25, "25 seconds"},
                      Duration{60, "1 minute"}, Duration{65, "1 minute, 5 seconds"},
                      Duration{3600 + 2, "1 hour, 2 seconds"},
                      Duration{2 * 86400 + 3 * 3600 + 4 * 60 + 5, "2 days, 3 hours, 4 minutes, 5 seconds"},
                      Duration{365ULL * 86400 + 86400, "1 year, 1 day"},
                      Duration{18446744073709551615ULL, "584942417355 years, 26 days, 7 hours, 15 seconds"}));

struct Size {
  std::uint64_t bytes;
  std::string text;
};

class SizeFormat : public ::testing::TestWithParam<Size> {};
TEST_P(SizeFormat, UsesBinaryUnits) { EXPECT_EQ(format_bytes(GetParam().bytes), GetParam().text); }
// Plain bytes have no decimals; from 1024 on the value is divided down and rounded to two: 1268777
// / 1048576 gives 1.21 MiB. TiB is the largest unit, so 2048 TiB isn't turned into PiB.
INSTANTIATE_TEST_SUITE_P(Cases, SizeFormat,
                         ::testing::Values(Size{0, "0 B"}, Size{1023, "1023 B"}, Size{1024, "1.00 KiB"},
                                           Size{1536, "1.50 KiB"}, Size{1268777, "1.21 MiB"}, Size{3166699, "3.02 MiB"},
                                           Size{1024ULL * 1024 * 1024, "1.00 GiB"}, Size{5ULL << 40, "5.00 TiB"},
                                           Size{2048ULL << 40, "2048.00 TiB"}));

// The arguments are the handshake time and the current time, in seconds: 1065 - 1000 = 65 gives 1
// minute, 5 seconds. A handshake even one second ahead of now gets the clock message instead of an
// age.
TEST(HandshakeAge, NowAgoAndClockWoundBack) {
  EXPECT_EQ(format_handshake_age(1000, 1000), "Now");
  EXPECT_EQ(format_handshake_age(1000, 1065), "1 minute, 5 seconds ago");
  EXPECT_EQ(format_handshake_age(1001, 1000), "(System clock wound backward; connection problems may ensue.)");
}

const std::string peer_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// One peer has its fields filled in and a quiet one has only its keys, so the expected outputs
// cover both present and absent values. Keys are hex here and the public ones are shown as base64.
client::InterfaceData sample_update() {
  client::InterfaceData update;
  update.set_listen_port(51820);
  auto& peer = *update.add_peers();
  peer.set_public_key(orvanel_nuvrel::Key::parse(peer_key)->to_hex());
  peer.set_preshared_key(std::string(64, 'a'));
  peer.set_endpoint("192.0.2.2:51821");
  peer.add_allowed_ips("198.51.100.2/32");
  peer.add_allowed_ips("2001:db8::/64");
  peer.set_last_handshake(1000);
  peer.set_rx_bytes(1268777);
  peer.set_tx_bytes(3166699);
  peer.set_persistent_keepalive_interval(25);
  peer.set_protocol_version(1);
  auto& quiet = *update.add_peers();
  quiet.set_public_key(std::string(64, '0'));
  quiet.set_preshared_key(std::string(64, '0'));  // unset, as the kernel reports it
  return update;
}

// The quiet peer shows which lines depend on data: endpoint, handshake, transfer and keepalive
// disappear, while allowed ips stays and says (none).
TEST(UpdateText, LaysOutPeersLikeWgShow) {
  EXPECT_EQ(format_update_text("wg0", sample_update(), 1065, false),
            "interface: wg0\n"
            "  listening port: 51820\n"
            "\n"
            "peer: " +
                peer_key +
                "\n"
                "  preshared key: (hidden)\n"
                "  endpoint: 192.0.2.2:51821\n"
                "  allowed ips: 198.51.100.2/32, 2001:db8::/64\n"
                "  latest handshake: 1 minute, 5 seconds ago\n"
                "  transfer: 1.21 MiB received, 3.02 MiB sent\n"
                "  persistent keepalive: every 25 seconds\n"
                "\n"
                "peer: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
                "  allowed ips: (none)\n");
}

TEST(UpdateText, ColourWrapsLabelsAndUnits) {
  const auto text = format_update_text("wg0", sample_update(), 1065, true);
  EXPECT_NE(text.find("\x1b[1mendpoint\x1b[0m: 192.0.2.2:51821"), std::string::npos) << text;
  EXPECT_NE(text.find("1.21 \x1b[36mMiB\x1b[0m"), std::string::npos) << text;
  EXPECT_NE(text.find("198.51.100.2\x1b[36m/\x1b[0m32"), std::string::npos) << text;
}

TEST(UpdateJson, OneLinePerUpdateWithoutThePresharedKey) {
  EXPECT_EQ(format_update_json("wg\"0", sample_update(), 1700000000),
            "{\"type\":\"update\",\"interface\":\"wg\\\"0\",\"time\":1700000000,\"listen_port\":51820,\"peers\":["
            "{\"public_key\":\"" +
                peer_key +
                "\",\"endpoint\":\"192.0.2.2:51821\","
                "\"allowed_ips\":[\"198.51.100.2/32\",\"2001:db8::/64\"],\"latest_handshake\":1000,"
                "\"rx_bytes\":1268777,\"tx_bytes\":3166699,\"persistent_keepalive\":25,\"protocol_version\":1},"
                "{\"public_key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"allowed_ips\":[],"
                "\"rx_bytes\":0,\"tx_bytes\":0}]}\n");
}

// An empty message also drops the colon, and 99, which is no gRPC code, gets the fallback name.
TEST(StatusText, CodeNumberAndDaemonMessage) {
  EXPECT_EQ(status_text(grpc::Status(grpc::StatusCode::INTERNAL, "Netlink error: File exists"), "/s"),
            "INTERNAL (13): Netlink error: File exists");
  EXPECT_EQ(status_text(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), "/s"), "UNIMPLEMENTED (12)");
  EXPECT_EQ(status_code_name(static_cast<grpc::StatusCode>(99)), "UNKNOWN");
}

struct EndpointCase {
  std::string text;
  std::string numeric;
};

class NumericEndpoint : public ::testing::TestWithParam<EndpointCase> {};
// Numeric addresses come out in normal form: 2001:db8:0::2 is shortened to 2001:db8::2, and
// brackets around an IPv4 address are removed.
TEST_P(NumericEndpoint, PassesThroughWithoutLookup) {
  const auto parts = split_endpoint(GetParam().text);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  EXPECT_EQ(resolve_endpoint(parts->host, parts->port), GetParam().numeric);
}
INSTANTIATE_TEST_SUITE_P(Cases, NumericEndpoint,
                         ::testing::Values(EndpointCase{"192.0.2.2:51820", "192.0.2.2:51820"},
                                           EndpointCase{"[2001:db8:0::2]:1", "[2001:db8::2]:1"},
                                           EndpointCase{"[192.0.2.9]:65535", "192.0.2.9:65535"}));

TEST(Endpoint, LocalhostResolvesThroughGetaddrinfo) {
  // /etc/hosts answers for localhost without any network.
  const auto numeric = resolve_endpoint("localhost", 51820);
  ASSERT_TRUE(numeric.has_value()) << numeric.error();
  // Either address family may come first, depending on the machine's setup, so both are accepted.
  EXPECT_TRUE(*numeric == "127.0.0.1:51820" || *numeric == "[::1]:51820") << *numeric;
}

}  // namespace
}  // namespace kestrune::ctl
