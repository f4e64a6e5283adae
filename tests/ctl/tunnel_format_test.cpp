// `show NAME` and `list` output: the layout of wg(8) for a tunnel whose
// peers have and have not shaken hands, the list table and JSON, rates.

#include <gtest/gtest.h>

#include <string>

#include "ctl/rates.hpp"
#include "ctl/show_format.hpp"
#include "ctl/tunnel_format.hpp"

namespace kestrune::ctl {
namespace {

// Pins the exact text and JSON that the formatters produce from hand-built messages, and the rates
// that RateTracker derives from successive counter updates. The builders two_peer_tunnel,
// two_tunnels and counters supply the input, mixing filled entries with nearly empty ones so that
// both present and absent fields are covered. All ages are measured from this fixed time,
// 2023-11-14 22:13:20 UTC, so the expected strings do not depend on the clock.
constexpr std::uint64_t now = 1'700'000'000;

operator_v1::Tunnel two_peer_tunnel() {
  operator_v1::Tunnel tunnel;
  tunnel.set_name("wg0");
  tunnel.set_backend(operator_v1::BACKEND_KERNEL);
  tunnel.set_public_key("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=");
  tunnel.set_listen_port(51820);
  // 0xca6c is 51820 in decimal, the same number as the listening port; the text output prints it
  // in hexadecimal and the JSON in decimal.
  tunnel.set_fwmark(0xca6c);
  auto& shaken = *tunnel.add_peers();
  shaken.set_public_key("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
  shaken.set_has_preshared_key(true);
  shaken.set_endpoint("198.51.100.7:51820");
  shaken.add_allowed_ips("0.0.0.0/0");
  // 65 seconds before now: the text reads "1 minute, 5 seconds ago", while the JSON carries the
  // absolute time 1699999935.
  shaken.set_latest_handshake(now - 65);
  shaken.set_rx_bytes(2048);
  shaken.set_tx_bytes(512);
  shaken.set_persistent_keepalive(25);
  // Only the key is set, so the text drops the endpoint, handshake, transfer and keepalive lines
  // but still prints "(none)" for the allowed ips.
  auto& fresh = *tunnel.add_peers();
  fresh.set_public_key("TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=");
  return tunnel;
}

TEST(TunnelFormat, TextShowsEveryPeerAsWgDoes) {
  EXPECT_EQ(format_tunnel_text(two_peer_tunnel(), now, false),
            "interface: wg0\n"
            "  public key: HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
            "  private key: (hidden)\n"
            "  listening port: 51820\n"
            "  fwmark: 0xca6c\n"
            "\n"
            "peer: xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
            "  preshared key: (hidden)\n"
            "  endpoint: 198.51.100.7:51820\n"
            "  allowed ips: 0.0.0.0/0\n"
            "  latest handshake: 1 minute, 5 seconds ago\n"
            "  transfer: 2.00 KiB received, 512 B sent\n"
            "  persistent keepalive: every 25 seconds\n"
            "\n"
            "peer: TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=\n"
            "  allowed ips: (none)\n");
}

TEST(TunnelFormat, JsonLeavesOutWhatIsAbsent) {
  EXPECT_EQ(format_tunnel_json(two_peer_tunnel()),
            "{\"type\":\"tunnel\",\"interface\":\"wg0\",\"backend\":\"kernel\",\"public_key\":"
            "\"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="
            "\",\"listen_port\":51820,\"fwmark\":51820,\"peers\":["
            "{\"public_key\":\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\",\"has_preshared_key\":true,"
            "\"endpoint\":\"198.51.100.7:51820\",\"allowed_ips\":[\"0.0.0.0/0\"],\"latest_handshake\":1699999935,"
            "\"rx_bytes\":2048,\"tx_bytes\":512,\"persistent_keepalive\":25},"
            "{\"public_key\":\"TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=\",\"has_preshared_key\":false,"
            "\"allowed_ips\":[],\"rx_bytes\":0,\"tx_bytes\":0}]}\n");
}

operator_v1::ListTunnelsResponse two_tunnels() {
  operator_v1::ListTunnelsResponse list;
  auto& full = *list.add_tunnels();
  full.set_name("home");
  full.set_backend(operator_v1::BACKEND_USERSPACE);
  full.set_routes_all_ipv4(true);
  full.set_routes_all_ipv6(true);
  full.set_dns_set(true);
  full.set_dns_provider("systemd-resolved");
  full.set_created_at(static_cast<std::int64_t>(now - 3600));
  auto& split = *list.add_tunnels();
  split.set_name("office-vpn");
  split.set_backend(operator_v1::BACKEND_KERNEL);
  split.set_routes_all_ipv6(true);
  return list;
}

TEST(TunnelFormat, ListTableAlignsColumnsAndSaysWhatIsUnknown) {
  EXPECT_EQ(format_tunnel_list_text(two_tunnels(), now),
            "INTERFACE   BACKEND    ROUTES ALL  DNS SET                 SINCE\n"
            "home        userspace  ipv4, ipv6  yes (systemd-resolved)  2023-11-14 21:13:20 UTC (1 hour ago)\n"
            "office-vpn  kernel     ipv6        unknown                 unknown\n");
  EXPECT_EQ(format_tunnel_list_text(operator_v1::ListTunnelsResponse(), now), "");
  EXPECT_EQ(format_tunnel_names(two_tunnels()), "home\noffice-vpn\n");
}

TEST(TunnelFormat, ListJsonHasNullForUnknown) {
  EXPECT_EQ(
      format_tunnel_list_json(two_tunnels()),
      "{\"type\":\"list\",\"tunnels\":[{\"name\":\"home\",\"backend\":\"userspace\",\"routes_all_ipv4\":true,"
      "\"routes_all_ipv6\":true,\"dns_set\":true,\"dns_provider\":\"systemd-resolved\",\"created_at\":1699996400},"
      "{\"name\":\"office-vpn\",\"backend\":\"kernel\",\"routes_all_ipv4\":false,\"routes_all_ipv6\":true,"
      "\"dns_set\":null,\"dns_provider\":null,\"created_at\":null}]}\n");
  EXPECT_EQ(format_tunnel_list_json(operator_v1::ListTunnelsResponse()), "{\"type\":\"list\",\"tunnels\":[]}\n");
}

// The key is the same on every call, so successive updates describe one peer.
client::InterfaceData counters(std::uint64_t rx, std::uint64_t tx) {
  client::InterfaceData update;
  auto& peer = *update.add_peers();
  peer.set_public_key(std::string(64, 'a'));
  peer.set_rx_bytes(rx);
  peer.set_tx_bytes(tx);
  return update;
}

TEST(Rates, AreTheCountersDeltaOverTheTimeBetweenUpdates) {
  RateTracker tracker;
  const auto start = std::chrono::steady_clock::time_point{};
  EXPECT_TRUE(tracker.record(counters(1000, 100), start).empty());  // first sighting: no rate yet
  const auto rates = tracker.record(counters(5000, 100), start + std::chrono::seconds(2));
  ASSERT_EQ(rates.size(), 1U);
  EXPECT_DOUBLE_EQ(rates.begin()->second.rx_per_second, 2000.0);
  EXPECT_DOUBLE_EQ(rates.begin()->second.tx_per_second, 0.0);
  // Counters that went down (the device was made anew) give no huge rate.
  const auto reset = tracker.record(counters(10, 10), start + std::chrono::seconds(3));
  EXPECT_DOUBLE_EQ(reset.begin()->second.rx_per_second, 0.0);

  const auto text = format_update_text("wg0", counters(5000, 100), now, false, &rates);
  EXPECT_NE(text.find("  rates: 1.95 KiB/s received, 0 B/s sent\n"), std::string::npos) << text;
  const auto json = format_update_json("wg0", counters(5000, 100), now, &rates);
  EXPECT_NE(json.find(",\"rx_rate\":2000,\"tx_rate\":0}"), std::string::npos) << json;
}

}  // namespace
}  // namespace kestrune::ctl
