// The per-peer views of `show` (dump, the peer table), `showconf` and what
// `up` makes of it, the JSON types, and follow mode's reduction of the
// statistics stream to what changed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ctl/conf_format.hpp"
#include "ctl/config_file.hpp"
#include "ctl/follow.hpp"
#include "ctl/peer_format.hpp"
#include "ctl/tunnel_format.hpp"

namespace kestrune::ctl {
namespace {

constexpr std::uint64_t now = 1'700'000'000;
const std::string first_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string second_key = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

operator_v1::Tunnel two_peer_tunnel() {
  operator_v1::Tunnel tunnel;
  tunnel.set_name("wg0");
  tunnel.set_backend(operator_v1::BACKEND_USERSPACE);
  tunnel.set_public_key("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=");
  tunnel.set_listen_port(51820);
  auto& shaken = *tunnel.add_peers();
  shaken.set_public_key(first_key);
  shaken.set_has_preshared_key(true);
  shaken.set_endpoint("198.51.100.7:51820");
  shaken.add_allowed_ips("0.0.0.0/0");
  shaken.add_allowed_ips("2001:db8::/64");
  shaken.set_latest_handshake(now - 65);
  shaken.set_rx_bytes(2048);
  shaken.set_tx_bytes(512);
  shaken.set_persistent_keepalive(25);
  auto& fresh = *tunnel.add_peers();
  fresh.set_public_key(second_key);
  return tunnel;
}

TEST(Dump, IsWgsTabSeparatedLayoutWithoutKeys) {
  EXPECT_EQ(format_tunnel_dump(two_peer_tunnel(), false),
            "(hidden)\tHIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\t51820\toff\n" + first_key +
                "\t(hidden)\t198.51.100.7:51820\t0.0.0.0/0,2001:db8::/64\t1699999935\t2048\t512\t25\n" + second_key +
                "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n");
  auto marked = two_peer_tunnel();
  marked.set_fwmark(0xca6c);
  marked.clear_peers();
  EXPECT_EQ(format_tunnel_dump(marked, true),
            "wg0\t(hidden)\tHIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\t51820\t51820\n");
}

TEST(PeerTable, OneLinePerPeerAndOneForATunnelWithout) {
  operator_v1::Tunnel empty;
  empty.set_name("idle");
  EXPECT_EQ(format_peer_table({two_peer_tunnel(), empty}, now),
            "INTERFACE  PEER                                          ENDPOINT            LATEST HANDSHAKE         "
            "TRANSFER\n"
            "wg0        " +
                first_key +
                "  198.51.100.7:51820  1 minute, 5 seconds ago  2.00 KiB received, 512 B sent\n"
                "wg0        " +
                second_key +
                "  (none)              never                    0 B received, 0 B sent\n"
                "idle       (no peers)\n");
  EXPECT_EQ(format_peer_table({}, now), "");
}

TEST(JsonTypes, EveryObjectSaysWhatItIs) {
  EXPECT_TRUE(format_tunnel_json(two_peer_tunnel()).starts_with("{\"type\":\"tunnel\","));
  EXPECT_TRUE(format_tunnel_list_json(operator_v1::ListTunnelsResponse()).starts_with("{\"type\":\"list\","));
}

std::expected<std::string, std::string> no_lookup(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

std::string replaced(std::string text, const std::string& placeholder_line, const std::string& line) {
  const auto at = text.find(placeholder_line);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.replace(at, placeholder_line.size(), line);
  return text;
}

TEST(Showconf, WritesPlaceholdersThatUpRefusesAndTheRestItTakesBack) {
  const auto text = format_tunnel_conf(two_peer_tunnel());
  EXPECT_EQ(text.find("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="), std::string::npos)
      << "the public key is not a file's key";
  const auto refused = parse_config_file(text, "wg0.conf", no_lookup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "wg0.conf:5: PrivateKey is the placeholder of kestrunectl showconf, which never shows keys: put the key "
            "itself in its place");

  const std::string private_key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  const std::string preshared_key = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
  auto edited = replaced(text, "PrivateKey = (hidden)", "PrivateKey = " + private_key);
  const auto psk_refused = parse_config_file(edited, "wg0.conf", no_lookup);
  ASSERT_FALSE(psk_refused);
  EXPECT_NE(psk_refused.error().message.find("PresharedKey is the placeholder"), std::string::npos);

  edited = replaced(edited, "PresharedKey = (hidden)", "PresharedKey = " + preshared_key);
  const auto file = parse_config_file(edited, "wg0.conf", no_lookup);
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->listen_port, 51820);
  ASSERT_EQ(file->peers.size(), 2U);
  EXPECT_EQ(file->peers[0].endpoint, "198.51.100.7:51820");
  EXPECT_EQ(file->peers[0].allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "2001:db8::/64"}));
  EXPECT_EQ(file->peers[0].persistent_keepalive, 25U);
  EXPECT_TRUE(file->peers[0].preshared_key_hex.has_value());
  EXPECT_FALSE(file->peers[1].preshared_key_hex.has_value());
  EXPECT_FALSE(file->peers[1].endpoint.has_value());
}

client::InterfaceData update_of(std::uint64_t first_rx, std::uint64_t second_rx) {
  client::InterfaceData update;
  update.set_listen_port(51820);
  for (const auto& [key, rx] :
       {std::pair{std::string(64, 'a'), first_rx}, std::pair{std::string(64, 'b'), second_rx}}) {
    auto& peer = *update.add_peers();
    peer.set_public_key(key);
    peer.set_rx_bytes(rx);
  }
  return update;
}

TEST(Follow, KeepsOnlyThePeersThatChanged) {
  ChangeFilter filter;
  EXPECT_EQ(filter.changed(update_of(1, 1)).peers_size(), 2);  // everything is new at first
  EXPECT_EQ(filter.changed(update_of(1, 1)).peers_size(), 0);  // a period without change
  const auto one = filter.changed(update_of(1, 7));
  ASSERT_EQ(one.peers_size(), 1);
  EXPECT_EQ(one.peers(0).public_key(), std::string(64, 'b'));
  EXPECT_EQ(one.peers(0).rx_bytes(), 7U);
  EXPECT_EQ(one.listen_port(), 51820U);
  EXPECT_EQ(filter.changed(update_of(1, 7)).peers_size(), 0);
}

// A file is read only when it is a regular file: a FIFO would wait for a
// writer, a device or a directory makes no sense.
TEST(ConfigFileKind, OnlyRegularFilesAreRead) {
  char folder_template[] = "/tmp/kestrunectl-kind-XXXXXX";
  const char* folder = ::mkdtemp(folder_template);
  ASSERT_NE(folder, nullptr);
  const std::string fifo = std::string(folder) + "/fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {{fifo, "is a FIFO, not a regular file"},
               {folder, "is a directory, not a regular file"},
               {"/dev/null", "is a character device, not a regular file"}};
  for (const auto& each : cases) {
    const auto file = read_config_file(each.path, no_lookup);
    ASSERT_FALSE(file) << each.path;
    EXPECT_EQ(file.error().display(), each.path + ": " + each.message);
  }
  ::unlink(fifo.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace kestrune::ctl
