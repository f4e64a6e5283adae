// netlink_request_genl: the WireGuard family id asked of the controller
// once and kept by the transport, asked again when the kernel no longer
// knows it; the exchanges of one call on one socket.

#include <linux/wireguard.h>

#include <cerrno>

#include <gmock/gmock.h>

#include "netlink/engine.hpp"
#include "netlink_fixture.hpp"

namespace orvanel_nuvrel::netlink::testing {
namespace {

using ::testing::ElementsAre;
using Kind = NetlinkTransportError::Kind;

// The request most tests send. The family id becomes the message type: 0 asks netlink_request_genl
// to look the id up first, while another value goes out as given.
Message set_device(std::uint16_t family_id) {
  Message request = Message::generic(family_id, WG_CMD_SET_DEVICE, WG_GENL_VERSION);
  request.put_string(WGDEVICE_A_IFNAME, "wg0");
  return request;
}

// A device reply with one attribute. The id is a parameter so that a test can also build a reply
// that belongs to a different family.
Bytes wireguard_reply(std::uint16_t family_id) {
  return message(family_id, genl_body(WG_CMD_GET_DEVICE, 1, {attr(WGDEVICE_A_LISTEN_PORT, u16(51820))}));
}

class FamilyTest : public NetlinkTest {};

TEST_F(FamilyTest, AsksTheControllerThenSendsWithTheFamilyIdOnTheSameSocket) {
  kernel.answer_family(wireguard_family);
  kernel.answer({datagram({wireguard_reply(wireguard_family), ack()})});

  const auto replies = netlink_request_genl(kernel, set_device(0), flags_request_ack);
  ASSERT_TRUE(replies.has_value()) << replies.error().debug();
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ((*replies)[0].type(), wireguard_family);

  ASSERT_EQ(kernel.channels().size(), 1u);
  EXPECT_EQ(kernel.channels()[0].protocol, NETLINK_GENERIC);
  EXPECT_TRUE(kernel.channels()[0].closed);
  EXPECT_EQ(kernel.channels()[0].sent.size(), 2u);
  const Request controller = sent(0, GENL_HDRLEN);
  EXPECT_EQ(controller.header.nlmsg_type, GENL_ID_CTRL);
  EXPECT_EQ(controller.header.nlmsg_flags, 0x5);
  EXPECT_EQ(controller.header.nlmsg_seq, 0u);
  EXPECT_EQ(controller.header.nlmsg_pid, 0u);
  EXPECT_EQ(controller.family_header, (Bytes{CTRL_CMD_GETFAMILY, 2, 0, 0}));
  ASSERT_EQ(controller.attributes.size(), 1u);
  EXPECT_EQ(controller.attributes[0].type, CTRL_ATTR_FAMILY_NAME);
  EXPECT_EQ(controller.attributes[0].payload, text("wireguard"));

  const Request device = sent(1, GENL_HDRLEN);
  EXPECT_EQ(device.header.nlmsg_type, wireguard_family);
  EXPECT_EQ(device.header.nlmsg_flags, 0x5);
  EXPECT_EQ(device.family_header, (Bytes{WG_CMD_SET_DEVICE, 1, 0, 0}));
  EXPECT_EQ(kernel.known_wireguard_family(), wireguard_family);
}

TEST_F(FamilyTest, LaterMessagesUseTheKeptFamilyId) {
  kernel.answer_family(wireguard_family);
  answer_ack();
  answer_ack();
  ASSERT_TRUE(netlink_request_genl(kernel, set_device(0), flags_request_ack).has_value());
  ASSERT_TRUE(netlink_request_genl(kernel, set_device(0), flags_request_ack).has_value());
  ASSERT_EQ(kernel.sent().size(), 3u);
  EXPECT_EQ(sent(2, GENL_HDRLEN).header.nlmsg_type, wireguard_family);
}

struct GoneFamilyCase {
  std::string name;
  std::int32_t refusal;
};

class GoneFamilyTest : public FamilyTest, public ::testing::WithParamInterface<GoneFamilyCase> {};

TEST_P(GoneFamilyTest, AKeptIdTheKernelRefusesIsAskedAgainAndTheMessageSentWithTheNewOne) {
  kernel.remember_wireguard_family(wireguard_family);
  answer_error(GetParam().refusal);
  kernel.answer_family(wireguard_family + 1);
  answer_ack();
  const auto replies = netlink_request_genl(kernel, set_device(0), flags_request_ack);
  ASSERT_TRUE(replies.has_value()) << replies.error().debug();
  ASSERT_EQ(kernel.sent().size(), 3u);
  EXPECT_EQ(sent(0, GENL_HDRLEN).header.nlmsg_type, wireguard_family);
  EXPECT_EQ(sent(1, GENL_HDRLEN).header.nlmsg_type, GENL_ID_CTRL);
  EXPECT_EQ(sent(2, GENL_HDRLEN).header.nlmsg_type, wireguard_family + 1);
  EXPECT_EQ(kernel.sent()[2].size(), kernel.sent()[0].size());
  EXPECT_EQ(sent(2, GENL_HDRLEN).attributes.at(0).payload, text("wg0"));
  EXPECT_EQ(kernel.known_wireguard_family(), wireguard_family + 1);
}

TEST_P(GoneFamilyTest, ARefusalUnderAnUnchangedIdIsTheMessagesOwnAndNotSentAgain) {
  kernel.remember_wireguard_family(wireguard_family);
  answer_error(GetParam().refusal);
  kernel.answer_family(wireguard_family);
  answer_ack();  // never reached
  const auto replies = netlink_request_genl(kernel, set_device(0), flags_request_ack);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().kernel_code() == 0 ? Kind::NotFound : Kind::PayloadError, replies.error().kind());
  EXPECT_EQ(kernel.sent().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Refusals, GoneFamilyTest,
                         ::testing::Values(GoneFamilyCase{"NoSuchEntry", -ENOENT},
                                           GoneFamilyCase{"NotSupported", -EOPNOTSUPP}),
                         [](const auto& test) { return test.param.name; });

TEST_F(FamilyTest, AFreshlyAskedIdIsNotAskedAgainWhenTheMessageIsRefused) {
  kernel.answer_family(wireguard_family);
  answer_error(-ENOENT);  // no such device
  const auto replies = netlink_request_genl(kernel, set_device(0), flags_request_ack);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().kind(), Kind::NotFound);
  EXPECT_EQ(kernel.sent().size(), 2u);
}

TEST_F(FamilyTest, AFamilyTheControllerNoLongerKnowsIsForgotten) {
  kernel.remember_wireguard_family(wireguard_family);
  answer_error(-ENOENT);
  answer_error(-ENOENT);  // the controller: no family "wireguard"
  const auto replies = netlink_request_genl(kernel, set_device(0), flags_request_ack);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().kind(), Kind::NotFound);
  EXPECT_EQ(kernel.known_wireguard_family(), 0u);
}

TEST_F(FamilyTest, AKnownFamilyIdIsSentWithoutAskingTheController) {
  // Only one answer is queued, because a nonzero type leaves no controller exchange to serve.
  answer_ack();
  ASSERT_TRUE(netlink_request_genl(kernel, set_device(0x42), flags_request_ack).has_value());
  ASSERT_EQ(kernel.channels().size(), 1u);
  EXPECT_EQ(sent(0, GENL_HDRLEN).header.nlmsg_type, 0x42);
}

TEST_F(FamilyTest, RefusesAReplyOfAnotherFamily) {
  kernel.answer_family(wireguard_family);
  // The reply is well formed and followed by an ack; its type, one above the requested family, is
  // all that makes the call fail.
  kernel.answer({datagram({wireguard_reply(wireguard_family + 1), ack()})});
  const auto replies = netlink_request_genl(kernel, set_device(0), flags_request_ack);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().kind(), Kind::ReadResponse);
}

// The name becomes part of the test's name, so it must be unique and limited to letters, digits
// and underscores. The datagrams are what the controller's socket receives.
struct ControllerCase {
  std::string name;
  std::vector<Bytes> datagrams;
  Kind kind;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's own.
class ControllerFailureTest : public NetlinkTest, public ::testing::WithParamInterface<ControllerCase> {};

TEST_P(ControllerFailureTest, EndsBeforeTheWireGuardMessage) {
  kernel.answer(GetParam().datagrams);
  answer_ack();  // never reached
  const auto replies = netlink_request_genl(kernel, set_device(0), flags_request_ack);
  ASSERT_FALSE(replies.has_value());
  EXPECT_EQ(replies.error().kind(), GetParam().kind);
  // One channel in total means the WireGuard request was never sent, and none left open means the
  // failing path closes its socket too.
  EXPECT_EQ(kernel.channels().size(), 1u);
  EXPECT_EQ(kernel.open_channels(), 0u);
}

// A valid controller reply that names the family but lacks CTRL_ATTR_FAMILY_ID.
Bytes controller_without_id() {
  return message(GENL_ID_CTRL, genl_body(CTRL_CMD_NEWFAMILY, 2, {attr(CTRL_ATTR_FAMILY_NAME, text("wireguard"))}));
}

// The first reply alone decides: a noop or a reply without an id fails the lookup even when a good
// reply follows in the same datagram. The id must be exactly two bytes, so a four-byte 0x1d is
// refused rather than narrowed. ENOENT gets its own kind, NotFound, while EPERM stays a plain
// payload error.
INSTANTIATE_TEST_SUITE_P(
    Replies, ControllerFailureTest,
    ::testing::Values(
        ControllerCase{"NoReply", {datagram({ack()})}, Kind::UnexpectedPayload},
        ControllerCase{
            "FirstReplyIsNoop", {datagram({noop(), controller_reply(0x1d), ack()})}, Kind::UnexpectedPayload},
        ControllerCase{"FirstReplyWithoutFamilyId",
                       {datagram({controller_without_id(), controller_reply(0x1d), ack()})},
                       Kind::AttributeNotFound},
        ControllerCase{
            "FamilyIdOfWrongSize",
            {datagram({message(GENL_ID_CTRL, genl_body(CTRL_CMD_NEWFAMILY, 2, {attr(CTRL_ATTR_FAMILY_ID, u32(0x1d))})),
                       ack()})},
            Kind::ReadResponse},
        ControllerCase{"UnknownFamily", {datagram({error(-ENOENT)})}, Kind::NotFound},
        ControllerCase{"ControllerError", {datagram({error(-EPERM)})}, Kind::PayloadError}),
    [](const auto& test) { return test.param.name; });

// With a duplicated attribute the first value wins: 0x21 is used and 0x22 ignored. A parser that
// overwrites earlier values would fail here.
TEST_F(FamilyTest, TakesTheFirstFamilyIdOfTheFirstReply) {
  kernel.answer({datagram(
      {message(GENL_ID_CTRL, genl_body(CTRL_CMD_NEWFAMILY, 2,
                                       {attr(CTRL_ATTR_FAMILY_ID, u16(0x21)), attr(CTRL_ATTR_FAMILY_ID, u16(0x22))})),
       ack()})});
  answer_ack();
  ASSERT_TRUE(netlink_request_genl(kernel, set_device(0), flags_request_ack).has_value());
  EXPECT_EQ(sent(1, GENL_HDRLEN).header.nlmsg_type, 0x21);
}

}  // namespace
}  // namespace orvanel_nuvrel::netlink::testing
