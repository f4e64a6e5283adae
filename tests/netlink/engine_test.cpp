// The exchange: framing, the receive loop, classification, socket failures.

#include <linux/if_link.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <gmock/gmock.h>

#include "netlink/engine.hpp"
#include "netlink_fixture.hpp"

namespace orvanel_nuvrel::netlink::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = NetlinkTransportError::Kind;

// Makes a 40-byte message: 16 for the netlink header, 16 for ifinfomsg and 8 for the name
// attribute. The index is what tells the links apart in the tests.
Bytes new_link(std::uint32_t index) {
  ifinfomsg info{};
  info.ifi_index = static_cast<int>(index);
  return message(RTM_NEWLINK, concat({raw(info), attr(IFLA_IFNAME, text("wg0"))}));
}

// The family header goes in before the string because netlink attributes follow it in the message.
Message get_link_request() {
  Message request(RTM_GETLINK);
  request.put_header(ifinfomsg{});
  request.put_string(IFLA_IFNAME, "wg0");
  return request;
}

// Reads an ifinfomsg out of every reply, so it fits only lists made up of link messages, without
// no-ops or overruns.
std::vector<std::uint32_t> link_indices(const Replies& replies) {
  std::vector<std::uint32_t> indices;
  for (const auto& reply : replies)
    indices.push_back(static_cast<std::uint32_t>(reply.family_header<ifinfomsg>().ifi_index));
  return indices;
}

class EngineTest : public NetlinkTest {};

TEST_F(EngineTest, SendsExactlyTheRequestWithTheCallersFlagsOnOneRouteSocket) {
  answer_ack();
  const auto replies = netlink_request(kernel, get_link_request(), NLM_F_REQUEST | NLM_F_DUMP);
  ASSERT_TRUE(replies.has_value()) << replies.error().debug();
  // The acknowledgement ends the exchange but is not handed back as a reply.
  EXPECT_TRUE(replies->empty());

  ASSERT_EQ(kernel.channels().size(), 1u);
  const auto& channel = kernel.channels()[0];
  EXPECT_EQ(channel.protocol, NETLINK_ROUTE);
  EXPECT_TRUE(channel.closed);
  ASSERT_EQ(channel.sent.size(), 1u);
  // Header, zeroed ifinfomsg, IFLA_IFNAME "wg0".
  const Bytes expected = concat({u32(16 + 16 + 8), u16(RTM_GETLINK), u16(0x301), u32(0), u32(0), Bytes(16, 0), u16(8),
                                 u16(IFLA_IFNAME), text("wg0")});
  // The whole message is compared, so the total length of 40, the caller's flags (0x301 is REQUEST
  // and DUMP) and the zero sequence and port numbers are all fixed. The name attribute's length of
  // 8 covers its 4-byte header and "wg0" with its terminating zero.
  EXPECT_EQ(channel.sent[0], expected);
}

TEST_F(EngineTest, DecodesEveryMessageOfOneDatagram) {
  kernel.answer({datagram({new_link(1), new_link(2), new_link(3), ack()})});
  const auto replies = netlink_request(kernel, get_link_request(), flags_request_ack);
  ASSERT_TRUE(replies.has_value()) << replies.error().debug();
  EXPECT_THAT(link_indices(*replies), ElementsAre(1, 2, 3));
  // One receive is enough, since the acknowledgement is found in the same datagram. Receiving
  // again after it would wait for a message that is not coming.
  EXPECT_EQ(kernel.channels()[0].receives, 1u);
}

// Sixteen zero bytes form a header with nlmsg_len 0, by which a parser could not move forward. It
// ends just this datagram and not the exchange, so link 2 is lost while link 3 arrives with the
// second receive.
TEST_F(EngineTest, ZeroLengthMessageEndsTheDatagram) {
  // What follows the empty header is never read.
  kernel.answer({datagram({new_link(1), Bytes(16, 0), new_link(2)}), datagram({new_link(3), ack()})});
  const auto replies = netlink_request(kernel, get_link_request(), flags_request_ack);
  ASSERT_TRUE(replies.has_value()) << replies.error().debug();
  EXPECT_THAT(link_indices(*replies), ElementsAre(1, 3));
  EXPECT_EQ(kernel.channels()[0].receives, 2u);
}

// The number of datagrams is not known in advance; NLMSG_DONE is what stops the receiving.
TEST_F(EngineTest, CollectsADumpAcrossDatagramsUntilDone) {
  kernel.answer({datagram({new_link(1), new_link(2)}), datagram({new_link(3)}), datagram({done()})});
  const auto replies = netlink_request(kernel, get_link_request(), flags_dump);
  ASSERT_TRUE(replies.has_value()) << replies.error().debug();
  EXPECT_THAT(link_indices(*replies), ElementsAre(1, 2, 3));
  EXPECT_EQ(kernel.channels()[0].receives, 3u);
  EXPECT_TRUE(kernel.channels()[0].closed);
}

TEST_F(EngineTest, AppendsNoopAndOverrunLikeData) {
  kernel.answer({datagram({noop(), new_link(4), overrun({1, 2, 3, 4}), ack()})});
  const auto replies = netlink_request(kernel, get_link_request(), flags_request_ack);
  ASSERT_TRUE(replies.has_value()) << replies.error().debug();
  // Three of the four messages are kept, the acknowledgement being the one left out. Callers that
  // want data alone have to check kind(), as no-ops and overruns sit in the same list.
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].kind(), ReplyKind::Noop);
  EXPECT_EQ((*replies)[1].kind(), ReplyKind::Data);
  EXPECT_EQ((*replies)[2].kind(), ReplyKind::Overrun);
  EXPECT_EQ((*replies)[2].payload().size(), 4u);
}

// The link already collected is dropped, so a caller gets either a complete list or an error.
// kernel_code() keeps the sign the kernel sent.
TEST_F(EngineTest, ErrorAfterDataReturnsOnlyTheError) {
  kernel.answer({datagram({new_link(1)}), datagram({error(-EINVAL)})});
  const auto replies = netlink_request(kernel, get_link_request(), flags_request_ack);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().kind(), Kind::PayloadError);
  EXPECT_EQ(replies.error().kernel_code(), -EINVAL);
  EXPECT_EQ(kernel.open_channels(), 0u);
}

struct KernelErrorCase {
  std::int32_t code;
  Kind kind;
  std::string display;
};

class KernelErrorTest : public NetlinkTest, public ::testing::WithParamInterface<KernelErrorCase> {};

// The kernel sends negative error numbers, but -ENOENT and ENOENT must lead to the same kind and
// text. The empty error log shows that reporting a refusal is left to the caller.
TEST_P(KernelErrorTest, ClassifiesTheErrorCodeWhateverItsSign) {
  answer_error(GetParam().code);
  const auto replies = netlink_request(kernel, get_link_request(), flags_request_ack);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().kind(), GetParam().kind);
  EXPECT_EQ(replies.error().display(), GetParam().display);
  EXPECT_TRUE(errors().empty());
}

// Missing and already existing objects have kinds of their own, so callers can react to them
// without looking at numbers. Other codes become PayloadError, whose text shows the positive
// number: -EINVAL reads as os error 22.
INSTANTIATE_TEST_SUITE_P(
    Codes, KernelErrorTest,
    ::testing::Values(
        KernelErrorCase{-ENOENT, Kind::NotFound, "No such file"},
        KernelErrorCase{ENOENT, Kind::NotFound, "No such file"},
        KernelErrorCase{-EEXIST, Kind::FileAlreadyExists, "File already exists"},
        KernelErrorCase{EEXIST, Kind::FileAlreadyExists, "File already exists"},
        KernelErrorCase{-EINVAL, Kind::PayloadError, "Netlink payload error: Invalid argument (os error 22)"},
        KernelErrorCase{EPERM, Kind::PayloadError, "Netlink payload error: Operation not permitted (os error 1)"},
        KernelErrorCase{-EOPNOTSUPP, Kind::PayloadError,
                        "Netlink payload error: Operation not supported (os error 95)"}));

TEST_F(EngineTest, PayloadErrorKeepsTheEchoedRequestHeader) {
  answer_error(-EBUSY);
  const auto replies = netlink_request(kernel, get_link_request(), flags_request_ack);
  ASSERT_FALSE(replies.has_value());
  // The sixteen bytes are an nlmsghdr in little-endian order: length 32, type 16, flags 5, then
  // zero sequence and port. They are taken from the error reply, as the request itself was 40
  // bytes long.
  EXPECT_EQ(replies.error().debug(),
            "PayloadError(ErrorMessage { code: -16, header: [32, 0, 0, 0, 16, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0] })");
}

struct UndecodableCase {
  std::string name;
  Bytes datagram;
  std::size_t decodable_before = 0;  // well-formed messages ahead of the bad one
};

class UndecodableReplyTest : public NetlinkTest, public ::testing::WithParamInterface<UndecodableCase> {};

// The valid acknowledgement queued second must stay unread, which the single receive proves: after
// a malformed message the exchange ends and does not try to find its place again.
TEST_P(UndecodableReplyTest, EndsTheExchangeWithReadResponse) {
  kernel.answer({GetParam().datagram, datagram({ack()})});
  const auto replies = netlink_request(kernel, get_link_request(), flags_request_ack);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().kind(), Kind::ReadResponse);
  EXPECT_EQ(replies.error().display(), "Failed to read response");
  EXPECT_FALSE(replies.error().text().empty());
  EXPECT_EQ(kernel.channels()[0].receives, 1u);
  EXPECT_EQ(kernel.open_channels(), 0u);
  // The undecodable message itself is not logged.
  EXPECT_EQ(logs.at(log::Severity::Trace).size(), GetParam().decodable_before);
}

// Overwrites nlmsg_len, the first field of the header, and leaves the number of bytes alone, so
// the message claims a size it does not have.
Bytes with_length(Bytes message_bytes, std::uint32_t length) {
  std::memcpy(message_bytes.data(), &length, sizeof length);
  return message_bytes;
}

Bytes long_datagram() {
  // A message larger than the receive buffer: the kernel cuts the datagram
  // at 12288 bytes, so nlmsg_len would run past what was received.
  ifinfomsg info{};
  // The message takes 16 + 16 + 4 + 13000 = 13036 bytes, which is more than the 12288 that can be
  // received.
  return message(RTM_NEWLINK, concat({raw(info), attr(IFLA_IFNAME, Bytes(13000, 'x'))}));
}

// Keeps the header and ifinfomsg well formed, so that decoding can fail only in the attribute
// bytes.
Bytes new_link_with_attributes(const Bytes& attributes) {
  ifinfomsg info{};
  return message(RTM_NEWLINK, concat({raw(info), attributes}));
}

// The lengths sit close to the limits. 8 is less than the 16-byte header, and 45 is five more than
// the 40 bytes left for the second message. 0xffffffff would wrap in 32 bits when rounded up to a
// multiple of 4. The cut error message has its code but no echoed header. An attribute length of 2
// is below its own 4-byte header, and a parser that accepted it would lose its alignment. Two
// trailing bytes cannot hold another attribute header.
INSTANTIATE_TEST_SUITE_P(
    Framing, UndecodableReplyTest,
    ::testing::Values(
        UndecodableCase{"LengthBelowHeader", with_length(new_link(1), 8)},
        UndecodableCase{"LengthPastReceivedBytes", with_length(new_link(1), 200)},
        UndecodableCase{"SecondMessagePastReceivedBytes", datagram({new_link(1), with_length(new_link(2), 45)}), 1},
        UndecodableCase{"LengthPastTheBuffer", long_datagram()},
        UndecodableCase{"HugeLength", with_length(new_link(1), 0xffffffff)},
        UndecodableCase{"TruncatedErrorMessage", message(NLMSG_ERROR, u32(0))},
        UndecodableCase{"UnknownRtnetlinkType", message(99, Bytes(16, 0))},
        UndecodableCase{"ShortFamilyHeader", message(RTM_NEWLINK, Bytes(8, 0))},
        UndecodableCase{"AttributePastMessage", new_link_with_attributes(concat({u16(40), u16(IFLA_MTU), u32(1)}))},
        UndecodableCase{"AttributeShorterThanItsHeader",
                        new_link_with_attributes(concat({u16(2), u16(IFLA_MTU), u32(1)}))},
        UndecodableCase{"TrailingBytesAfterAttributes",
                        new_link_with_attributes(concat({attr(IFLA_MTU, u32(1)), u16(3)}))}),
    [](const auto& test) { return test.param.name; });

// Pairs a scripted failure with the error the caller sees and the exact lines logged at error
// level; an empty list means that nothing may be logged.
struct SocketFailureCase {
  std::string name;
  ChannelScript script;
  Kind kind;
  std::string display;
  std::vector<std::string> logged;
};

class SocketFailureTest : public NetlinkTest, public ::testing::WithParamInterface<SocketFailureCase> {};

TEST_P(SocketFailureTest, ReportsLogsAndClosesTheSocket) {
  kernel.script(GetParam().script);
  const auto replies = netlink_request(kernel, get_link_request(), flags_request_ack);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().kind(), GetParam().kind);
  EXPECT_EQ(replies.error().display(), GetParam().display);
  EXPECT_EQ(errors(), GetParam().logged);
  for (const auto& line : logs.lines()) {
    // The target is checked on error lines alone, as trace lines may be present too, for example
    // from the link received before a later failure.
    if (line.level == log::Severity::Error) {
      EXPECT_EQ(line.target, "orvanel_nuvrel::netlink");
    }
  }
  EXPECT_EQ(kernel.open_channels(), 0u);
}

ChannelScript open_fails(OpenFailure::Step step, int error_number) {
  ChannelScript script;
  script.open_failure = OpenFailure{step, error_number};
  return script;
}

ChannelScript send_fails(int error_number) {
  ChannelScript script;
  script.send_error_number = error_number;
  return script;
}

// Lets the send succeed but report a byte count of the test's choosing, which stands for a request
// that was not sent as one whole message.
ChannelScript send_reports(std::size_t size) {
  ChannelScript script;
  script.reported_send_size = size;
  return script;
}

ChannelScript receives(std::vector<Receive> steps) {
  ChannelScript script;
  script.receives = std::move(steps);
  return script;
}

// The request has 40 bytes, so reported sizes of 20 and 400 are both mismatches. They have no
// error number, hence a kind of their own and no log line. Socket and connect failures share a
// kind and are told apart only by the log. EINTR in a later receive is not retried: it ends the
// exchange and the link already read is dropped.
INSTANTIATE_TEST_SUITE_P(
    Steps, SocketFailureTest,
    ::testing::Values(
        SocketFailureCase{"Socket",
                          open_fails(OpenFailure::Step::Socket, EMFILE),
                          Kind::SocketError,
                          "Socket error: Too many open files (os error 24)",
                          {"Failed to open socket: Too many open files (os error 24)"}},
        SocketFailureCase{"Connect",
                          open_fails(OpenFailure::Step::Connect, EPERM),
                          Kind::SocketError,
                          "Socket error: Operation not permitted (os error 1)",
                          {"Failed to connect to socket: Operation not permitted (os error 1)"}},
        SocketFailureCase{"Send",
                          send_fails(ENOBUFS),
                          Kind::SocketError,
                          "Socket error: No buffer space available (os error 105)",
                          {"Failed to send to socket: No buffer space available (os error 105)"}},
        SocketFailureCase{"ShortSend", send_reports(20), Kind::SendFailure, "Failed to send netlink request", {}},
        SocketFailureCase{"LongSend", send_reports(400), Kind::SendFailure, "Failed to send netlink request", {}},
        SocketFailureCase{"FirstReceive",
                          receives({Receive::failure(ENOBUFS)}),
                          Kind::SocketError,
                          "Socket error: No buffer space available (os error 105)",
                          {"Failed to receive from socket: No buffer space available (os error 105)"}},
        SocketFailureCase{"LaterReceive",
                          receives({Receive{datagram({new_link(1)})}, Receive::failure(EINTR)}),
                          Kind::SocketError,
                          "Socket error: Interrupted system call (os error 4)",
                          {"Failed to receive from socket: Interrupted system call (os error 4)"}}),
    [](const auto& test) { return test.param.name; });

// ---- Interrupted dumps (NLM_F_DUMP_INTR): the kernel's state changed while
// it wrote the dump, so the replies may miss or repeat objects.

Bytes interrupted_link(std::uint32_t index) {
  ifinfomsg info{};
  info.ifi_index = static_cast<int>(index);
  return message(RTM_NEWLINK, raw(info), NLM_F_MULTI | NLM_F_DUMP_INTR);
}

// Puts the mark on the end message itself, which a check of the data messages alone would miss.
Bytes interrupted_done() { return message(NLMSG_DONE, u32(0), NLM_F_MULTI | NLM_F_DUMP_INTR); }

struct InterruptedDumpCase {
  const char* name;
  Bytes interrupted_datagram;
};

class InterruptedDumpTest : public NetlinkTest, public ::testing::WithParamInterface<InterruptedDumpCase> {};

TEST_P(InterruptedDumpTest, IsAskedAgainOnTheSameSocketAndOnlyTheWholeDumpReturned) {
  kernel.answer({GetParam().interrupted_datagram});
  kernel.answer({datagram({new_link(2), new_link(3)}), datagram({done()})});
  const auto replies = netlink_request(kernel, get_link_request(), flags_dump);
  ASSERT_TRUE(replies.has_value()) << replies.error().debug();
  EXPECT_THAT(link_indices(*replies), ElementsAre(2, 3));
  // The interrupted dump was read to its end, so nothing of it is left.
  ASSERT_EQ(kernel.channels().size(), 1u);
  EXPECT_TRUE(kernel.channels()[0].closed);
  const auto& sent = kernel.channels()[0].sent;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], sent[0]) << "the same request again";
  EXPECT_THAT(debugs(), ElementsAre("Netlink dump interrupted by a change in the kernel, asking again"));
}

// In the first row the mark is on a middle message and the end is unmarked, so it has to be
// remembered until the dump is over.
INSTANTIATE_TEST_SUITE_P(
    Marks, InterruptedDumpTest,
    ::testing::Values(InterruptedDumpCase{"OnAData", datagram({new_link(1), interrupted_link(2), done()})},
                      InterruptedDumpCase{"OnTheEnd", datagram({new_link(1), interrupted_done()})}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(EngineTest, ADumpInterruptedAtEveryTryFailsWithDumpInterrupted) {
  for (std::size_t attempt = 0; attempt < dump_attempts; ++attempt)
    kernel.answer({datagram({interrupted_link(1), done()})});
  kernel.answer({datagram({new_link(1), done()})});  // never asked for
  const auto replies = netlink_request(kernel, get_link_request(), flags_dump);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error(), NetlinkTransportError(Kind::DumpInterrupted));
  EXPECT_EQ(replies.error().display(), "Netlink dump interrupted repeatedly by changes in the kernel");
  ASSERT_EQ(kernel.channels().size(), 1u);
  EXPECT_EQ(kernel.channels()[0].sent.size(), dump_attempts);
  EXPECT_EQ(kernel.open_channels(), 0u);
}

// Hands out datagrams and notes whether every receive found its block
// cleared of what earlier datagrams wrote.
class ClearCheckingTransport final : public Transport {
 public:
  explicit ClearCheckingTransport(std::vector<Bytes> datagrams) : datagrams_(std::move(datagrams)) {}
  std::expected<int, OpenFailure> open(int) override { return 0; }
  std::expected<std::size_t, int> send(int, std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  std::expected<std::size_t, int> receive(int, std::span<std::uint8_t> buffer) override {
    for (const auto byte : buffer) cleared_every_time_ = cleared_every_time_ && byte == 0;
    if (next_ == datagrams_.size()) return std::unexpected(EAGAIN);
    const Bytes& datagram = datagrams_[next_++];
    std::copy(datagram.begin(), datagram.end(), buffer.begin());
    return datagram.size();
  }
  void close(int) noexcept override {}
  bool cleared_every_time() const { return cleared_every_time_; }

 private:
  std::vector<Bytes> datagrams_;
  std::size_t next_ = 0;
  bool cleared_every_time_ = true;
};

TEST(EngineBlockTest, EveryReceiveFindsTheBlockClearOfEarlierDatagrams) {
  ClearCheckingTransport kernel(
      {datagram({new_link(1), new_link(2), new_link(3)}), datagram({new_link(4)}), datagram({done()})});
  const auto replies = netlink_request(kernel, Message(RTM_GETLINK), flags_dump);
  ASSERT_TRUE(replies.has_value()) << replies.error().debug();
  EXPECT_EQ(replies->size(), 4u);
  EXPECT_TRUE(kernel.cleared_every_time());
}

// The interruption mark counts only when the request asked for a dump. Repeating another kind of
// request could apply a change twice, so its replies are returned as they are.
TEST_F(EngineTest, ARequestThatIsNoDumpIsNeverSentTwice) {
  // A change is not repeated whatever its replies say.
  kernel.answer({datagram({interrupted_link(5), ack()})});
  const auto replies = netlink_request(kernel, get_link_request(), flags_request_ack);
  ASSERT_TRUE(replies.has_value()) << replies.error().debug();
  EXPECT_THAT(link_indices(*replies), ElementsAre(5));
  EXPECT_EQ(kernel.channels().size(), 1u);
}

TEST_F(EngineTest, LogsEveryDecodedReplyAtTraceIncludingTheLast) {
  kernel.answer({datagram({new_link(7)}), datagram({ack()})});
  ASSERT_TRUE(netlink_request(kernel, get_link_request(), flags_request_ack).has_value());
  const auto traces = logs.at(log::Severity::Trace);
  ASSERT_EQ(traces.size(), 2u);
  // The length of 40 is made up as in new_link(), and type 16 is RTM_NEWLINK. In the family header
  // the index 7 starts at byte 4, after family, padding and device type. Attribute 3 is
  // IFLA_IFNAME, its 4 bytes being "wg0" and the terminating zero.
  EXPECT_EQ(traces[0],
            "Read netlink response from socket: NetlinkMessage { header: NetlinkHeader { length: 40, message_type: 16, "
            "flags: 0, sequence_number: 0, port_number: 4242 }, payload: InnerMessage(Rtnetlink { family_header: [0, "
            "0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], attributes: [3: 4 bytes] }) }");
  // An acknowledgement is an NLMSG_ERROR message, type 2, with code 0. Its 36 bytes are the
  // header, the 4-byte code and the 16-byte echoed header.
  EXPECT_THAT(traces[1], StartsWith("Read netlink response from socket: NetlinkMessage { header: NetlinkHeader { "
                                    "length: 36, message_type: 2,"));
  EXPECT_THAT(traces[1], HasSubstr("payload: Ack"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.target, "orvanel_nuvrel::netlink");
}

// A reply that makes the request fail is traced before the error is returned, with the code's sign
// kept: -17 is -EEXIST. Here the echoed header is printed by field, while the error's own debug
// form lists its bytes.
TEST_F(EngineTest, LogsTheKernelErrorReplyAtTrace) {
  answer_error(-EEXIST);
  ASSERT_FALSE(netlink_request(kernel, get_link_request(), flags_request_ack).has_value());
  const auto traces = logs.at(log::Severity::Trace);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_THAT(traces[0], HasSubstr("payload: Error(ErrorMessage { code: -17, header: NetlinkHeader { length: 32, "
                                   "message_type: 16, flags: 5,"));
}

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
