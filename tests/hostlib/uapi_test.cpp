/*
 * Checks the userspace device protocol on two levels. The text tests need no socket: they compare
 * the request built from a Host with its exact text, fold reply text back into a Host, and hand
 * malformed or refusing replies to the readers. Further tests send a request over a Unix socket in
 * a temporary directory, where a thread of FakeDevice answers, hangs up mid-reply or stays silent,
 * or where a bare listener never accepts. Errors are compared by kind or display text, which tell
 * a malformed reply, a device's refusal and a socket failure apart.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/unix_socket.hpp"
#include "fixtures.hpp"
#include "orvanel_nuvrel/uapi.hpp"

namespace {

using orvanel_nuvrel::Host;
using orvanel_nuvrel::IpAddrMask;
using orvanel_nuvrel::Key;
using orvanel_nuvrel::Peer;
using orvanel_nuvrel::SocketAddr;
using orvanel_nuvrel::Timestamp;
using orvanel_nuvrel::netlink::NetlinkTransportError;
using test_support::TempDir;
namespace uapi = orvanel_nuvrel::uapi;
using namespace std::chrono_literals;

// Repeats one byte through the whole key, so keys made from different bytes differ and a failed
// comparison shows at a glance which one it was: 0x11 reads as 64 ones in hex.
Key key_of(std::uint8_t byte) {
  Key::Bytes bytes{};
  bytes.fill(byte);
  return Key(bytes);
}

std::string hex_of(std::uint8_t byte) { return key_of(byte).to_hex(); }

IpAddrMask mask(const char* text) { return IpAddrMask::parse(text).value(); }

TEST(UapiText, SetRequestMakesTheDeviceExactlyTheHost) {
  Host host;
  host.listen_port = 51820;
  host.private_key = key_of(0x11);
  host.fwmark = 51820;
  Peer peer;
  peer.public_key = key_of(0x22);
  peer.preshared_key = key_of(0x33);
  peer.endpoint = SocketAddr::parse("[2001:db8::2]:51821");
  peer.persistent_keepalive_interval = 25;
  peer.allowed_ips = {mask("0.0.0.0/0"), mask("2001:db8:1::/48")};
  host.peers.emplace(peer.public_key, peer);
  // The order of the lines carries meaning: a public_key line opens a peer, and the lines after it
  // belong to that peer until the next one. So the device's own lines and replace_peers come
  // first, and replace_allowed_ips comes before the peer's allowed_ip lines. The empty line at the
  // end closes the request.
  EXPECT_EQ(uapi::set_request(host),
            "set=1\n"
            "private_key=" +
                hex_of(0x11) +
                "\n"
                "listen_port=51820\n"
                "fwmark=51820\n"
                "replace_peers=true\n"
                "public_key=" +
                hex_of(0x22) +
                "\n"
                "preshared_key=" +
                hex_of(0x33) +
                "\n"
                "endpoint=[2001:db8::2]:51821\n"
                "persistent_keepalive_interval=25\n"
                "replace_allowed_ips=true\n"
                "allowed_ip=0.0.0.0/0\n"
                "allowed_ip=2001:db8:1::/48\n"
                "\n");
}

TEST(UapiText, SetRequestLeavesOutWhatTheHostDoesNotSay) {
  Host host;
  // Zero is a value the host does state, so the line listen_port=0 is expected, while the private
  // key and fwmark, never set here, give no line.
  host.listen_port = 0;
  Peer peer;
  peer.public_key = key_of(0x44);
  host.peers.emplace(peer.public_key, peer);
  // Both replace lines stay even with nothing to list after them: a peer without allowed IPs must
  // end up with none, not keep those the device had.
  EXPECT_EQ(uapi::set_request(host),
            "set=1\nlisten_port=0\nreplace_peers=true\npublic_key=" + hex_of(0x44) + "\nreplace_allowed_ips=true\n\n");
}

TEST(UapiText, GetReplyFoldsIntoTheKernelPathsHost) {
  // The first public_key line ends the device's part and the second one ends the first peer, so
  // the counters and times that follow must land in the right peer. errno=0 and the empty line
  // close the reply.
  const std::string reply = "private_key=" + hex_of(0x11) +
                            "\n"
                            "listen_port=51820\n"
                            "public_key=" +
                            hex_of(0x22) +
                            "\n"
                            "preshared_key=" +
                            hex_of(0x00) +
                            "\n"
                            "protocol_version=1\n"
                            "endpoint=192.0.2.2:51821\n"
                            "last_handshake_time_sec=1700000000\n"
                            "last_handshake_time_nsec=5\n"
                            "tx_bytes=1000\n"
                            "rx_bytes=2000\n"
                            "persistent_keepalive_interval=0\n"
                            "allowed_ip=198.51.100.2/32\n"
                            "allowed_ip=2001:db8::/64\n"
                            "public_key=" +
                            hex_of(0x33) +
                            "\n"
                            "last_handshake_time_sec=0\n"
                            "last_handshake_time_nsec=0\n"
                            "tx_bytes=0\n"
                            "rx_bytes=0\n"
                            "errno=0\n"
                            "\n";
  auto host = uapi::read_get_reply(reply);
  ASSERT_TRUE(host) << host.error().display();

  Host expected;
  expected.listen_port = 51820;
  expected.private_key = key_of(0x11);
  expected.fwmark = 0;  // no fwmark line: the device has none, read as the kernel reports it
  Peer first;
  first.public_key = key_of(0x22);
  first.preshared_key = key_of(0x00);
  first.endpoint = SocketAddr::parse("192.0.2.2:51821");
  // Two lines of the reply, seconds and nanoseconds, make up this one value.
  first.last_handshake = Timestamp{1700000000, 5};
  first.tx_bytes = 1000;
  first.rx_bytes = 2000;
  // A keepalive of 0 is kept as a reported 0. The second peer's section has no such line, so its
  // interval is left unset below.
  first.persistent_keepalive_interval = 0;
  first.allowed_ips = {mask("198.51.100.2/32"), mask("2001:db8::/64")};
  Peer second;
  second.public_key = key_of(0x33);
  // Zero seconds and zero nanoseconds read as the epoch, not as a missing handshake time.
  second.last_handshake = Timestamp{};
  expected.peers.emplace(first.public_key, first);
  expected.peers.emplace(second.public_key, second);
  EXPECT_EQ(*host, expected);
}

// One row of the table below. The label becomes part of the test's name, so it holds only letters,
// digits and underscores.
struct BadReply {
  const char* label;
  std::string reply;
};

class UapiMalformedReply : public ::testing::TestWithParam<BadReply> {};

// One bad line fails the whole read, so a caller cannot take half a device for the real state. The
// display text is the same for each row; the debug text is printed on failure to tell the causes
// apart.
TEST_P(UapiMalformedReply, IsAFailedReadNeverAPartialHost) {
  auto host = uapi::read_get_reply(GetParam().reply);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind(), NetlinkTransportError::Kind::ReadResponse) << host.error().debug();
  EXPECT_EQ(host.error().display(), "Failed to read response");
}

// Rows about a bad line still end in errno=0 and an empty line, so that line alone can cause the
// failure. Numbers sit just past their limit: 65536 after the largest port 65535, 1000000000 after
// 999999999 nanoseconds. The key in non_hex_key has the full 64 characters, so its length cannot
// be what rejects it, and peer_twice shows that a repeated key is refused, not merged.
INSTANTIATE_TEST_SUITE_P(
    Table, UapiMalformedReply,
    ::testing::Values(
        BadReply{"no_errno", "listen_port=1\n\n"}, BadReply{"no_blank_line", "listen_port=1\nerrno=0\n"},
        BadReply{"text_after_errno", "errno=0\n\nlisten_port=1\n"},
        BadReply{"line_without_equals", "listen_port\nerrno=0\n\n"},
        BadReply{"port_out_of_range", "listen_port=65536\nerrno=0\n\n"},
        BadReply{"signed_port", "listen_port=+1\nerrno=0\n\n"}, BadReply{"short_key", "public_key=abcd\nerrno=0\n\n"},
        BadReply{"non_hex_key", "public_key=" + std::string(63, '0') + "g\nerrno=0\n\n"},
        BadReply{"peer_twice",
                 "public_key=" + std::string(64, '1') + "\npublic_key=" + std::string(64, '1') + "\nerrno=0\n\n"},
        BadReply{"bad_endpoint", "public_key=" + std::string(64, '1') + "\nendpoint=192.0.2.1\nerrno=0\n\n"},
        BadReply{"allowed_ip_without_prefix",
                 "public_key=" + std::string(64, '1') + "\nallowed_ip=192.0.2.1\nerrno=0\n\n"},
        BadReply{"nanoseconds_overflow",
                 "public_key=" + std::string(64, '1') + "\nlast_handshake_time_nsec=1000000000\nerrno=0\n\n"},
        BadReply{"errno_not_a_number", "errno=x\n\n"}),
    [](const auto& test) { return test.param.label; });

// The number is accepted with either sign: errno=-19 and errno=19 both become error 19, with the
// text the netlink path uses. This kind, PayloadError, means the device answered and refused,
// unlike ReadResponse for a reply that cannot be read.
TEST(UapiText, ErrnoAnswersReadLikeTheKernelsErrors) {
  for (const char* reply : {"errno=-19\n\n", "errno=19\n\n"}) {
    auto result = uapi::read_set_reply(reply);
    ASSERT_FALSE(result) << reply;
    EXPECT_EQ(result.error().kind(), NetlinkTransportError::Kind::PayloadError);
    EXPECT_EQ(result.error().display(), "Netlink payload error: No such device (os error 19)");
  }
  EXPECT_TRUE(uapi::read_set_reply("errno=0\n\n"));
  // A set is answered by errno alone, so a device line in front of it fails the read even though
  // errno is 0.
  EXPECT_FALSE(uapi::read_set_reply("listen_port=1\nerrno=0\n\n"));
  auto refused = uapi::read_get_reply("errno=-22\n\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Netlink payload error: Invalid argument (os error 22)");
}

// Client and device meet only at this path, so it has to match the place where wireguard-go
// creates its socket, letter for letter.
TEST(UapiText, SocketPathIsWireguardGos) { EXPECT_EQ(uapi::socket_path("wg0"), "/var/run/wireguard/wg0.sock"); }

// A stand-in device: accepts one connection, reads the request up to its
// blank line, then answers with `reply` (or, with `close_early`, hangs up).
class FakeDevice {
 public:
  // Binds and listens before the thread starts, so a client that connects right after construction
  // finds the socket even if the thread has not reached accept yet. The thread uses this object's
  // members, so the object must stay in place until the destructor has joined it.
  FakeDevice(const std::string& path, std::string reply, bool answer = true) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short of the field, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0) {
      throw std::runtime_error("cannot listen");
    }
    server_ = std::thread([this, answer] {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      char buffer[4096];
      // A stream may deliver the request in pieces, so the bytes are gathered until the empty line
      // shows up. A client that closes or fails first ends the loop through n <= 0.
      while (!request_.ends_with("\n\n")) {
        ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(n));
      }
      // In the silent case the second read blocks until the client closes its end, which keeps the
      // connection open for the client's whole wait and still lets the thread finish.
      if (answer) {
        (void)!::write(connection, reply_.data(), reply_.size());
        ::close(connection);
      } else {
        // Never answers; the client must give up by itself.
        [[maybe_unused]] const ssize_t ignored = ::read(connection, buffer, sizeof buffer);
        ::close(connection);
      }
    });
  }
  // The shutdown wakes a thread still waiting in accept, for a test whose client never came;
  // without it the join would hang. The listener is closed only after the join, so its number
  // cannot be reused while the thread may still use it.
  ~FakeDevice() {
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }
  // Read once the device is destroyed (its thread joined).
  const std::string& request() const { return request_; }

 private:
  int listener_ = -1;
  std::string reply_;
  // Filled by the server thread only.
  std::string request_;
  // Must be joined before it is destroyed, or the program terminates.
  std::thread server_;
};

TEST(UapiExchange, SendsTheRequestAndReadsTheReplyToItsBlankLine) {
  TempDir dir;
  const std::string path = dir.str() + "/wg0.sock";
  std::string reply = "listen_port=51820\nerrno=0\n\n";
  std::string request;
  {
    FakeDevice device(path, reply);
    auto got = uapi::exchange(path, uapi::get_request, 5s);
    ASSERT_TRUE(got) << got.error().display();
    // The exchange hands back the raw text, with the errno line and the empty line still in it;
    // read_get_reply and read_set_reply judge it later.
    EXPECT_EQ(*got, reply);
    request = device.request();
  }
  EXPECT_EQ(request, "get=1\n\n");
}

TEST(UapiExchange, FailuresAreSocketErrorsOrFailedReads) {
  TempDir dir;
  const std::string path = dir.str() + "/wg0.sock";
  // Nothing has been bound at the path yet, so the connect itself fails with ENOENT.
  auto missing = uapi::exchange(path, uapi::get_request, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Socket error: No such file or directory (os error 2)");
  {
    FakeDevice device(path, "listen_port=1\n", /*answer=*/true);  // hangs up mid-reply
    // The stream ends before the empty line, so the bytes that did arrive are a failed read and
    // not a short reply.
    auto cut = uapi::exchange(path, uapi::get_request, 5s);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), NetlinkTransportError::Kind::ReadResponse);
  }
  ::unlink(path.c_str());
  {
    // The first device left its socket file behind and bind refuses an existing path, hence the
    // unlink before this second one. It takes the request but sends nothing, so the 200 ms bound
    // has to end the wait.
    FakeDevice device(path, "", /*answer=*/false);
    auto silent = uapi::exchange(path, uapi::get_request, 200ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().display(), "Socket error: Connection timed out (os error 110)");
  }
}

// A device that never accepts and whose accept queue is full: the connect
// itself waits, within the exchange's bound.
TEST(UapiExchange, AFullAcceptQueueEndsAtTheExchangesBound) {
  TempDir dir;
  const std::string path = dir.str() + "/wg0.sock";
  kestrune::base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With a backlog of 0 Linux still lets one connection wait, so the single filler below is enough
  // to fill the queue.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // This connect completes although nobody accepts, because the kernel queues it by itself.
  auto filler = kestrune::base::connect_unix(path, std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(filler) << "the one connection the queue holds";
  auto stuck = uapi::exchange(path, uapi::get_request, 200ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().display(), "Socket error: Connection timed out (os error 110)");
}

// A ceiling, not the exact value: the timeout may be tuned as long as a dead device holds a caller
// up for no more than three seconds.
TEST(UapiExchange, TheBoundIsShort) { EXPECT_LE(uapi::exchange_timeout, 3s); }

}  // namespace
