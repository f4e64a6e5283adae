// The wire checker against hand-written encodings: what it accepts must
// parse, and what it refuses names the innermost field and the fault.

#include <string>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "client.pb.h"
#include "service/grpc/wire_check.hpp"

namespace kestrune::service {
namespace {

using namespace std::string_literals;

// A length-delimited field: key byte, one-byte length, payload.
std::string delimited(char key, const std::string& payload) {
  // The length goes out as one byte, so the payload must stay below 128 bytes; from there on the
  // high bit would announce a longer varint. Braces make a two-character string; parentheses would
  // read the first argument as a repeat count.
  return std::string{key, static_cast<char>(payload.size())} + payload;
}

const std::string valid_peer = delimited('\x0a', "ab") + "\x30\x05"s;  // public_key, tx_bytes
// Port is field 4, a varint: 0xb3 gives the low seven bits, 51, and 0x67 adds 103 * 128, so 13235.
// The peer is nested as field 5, so valid_peer has to be declared above to be initialized first.
const std::string valid_config = delimited('\x0a', "wg0") + "\x20\xb3\x67"s + delimited('\x2a', valid_peer);

// The encoding is a std::string because it may hold zero bytes; a literal containing \x00 needs
// the s suffix, or it would end there.
struct Case {
  const char* name;
  const google::protobuf::Descriptor* descriptor;
  std::string bytes;
  const char* display;  // nullptr: accepted
};

// GoogleTest prints parameters through this operator, so a failure shows the case name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class WireCheck : public testing::TestWithParam<Case> {};

TEST_P(WireCheck, ReportsInnermostFieldAndFault) {
  const auto& c = GetParam();
  const auto checked = check_wire(*c.descriptor, c.bytes);
  if (c.display == nullptr) {
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(checked.has_value()) << checked.error().display();
    // The factory keeps the prototype; New() returns a fresh message that the caller must delete.
    auto message = std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.descriptor)->New());
    EXPECT_TRUE(message->ParseFromString(c.bytes));
  } else {
    // Has to be fatal, since error() on a result that holds a value is undefined.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(), c.display);
  }
}

// The remove and read requests have interface_name in field 2 (key 0x12), while create has its
// config in field 1 (key 0x0a).
const auto* create = client::CreateInterfaceRequest::descriptor();
const auto* remove = client::RemoveInterfaceRequest::descriptor();
const auto* read = client::ReadInterfaceDataRequest::descriptor();

// A key byte is the field number times 8 plus the wire type: 0x12 is field 2, length-delimited,
// and 0x3b and 0x3c open and close group 7. Errors list fields from the innermost outwards, and a
// fault in an unknown field of the outer message names no field. Limits are tried from both sides:
// ten varint bytes pass and eleven fail, 100 nested groups pass and 101 fail. Case names become
// test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, WireCheck,
    testing::Values(
        Case{"empty_create", create, "", nullptr},
        Case{"full_create", create, delimited('\x0a', valid_config) + delimited('\x12', "x") + delimited('\x1a', ""),
             nullptr},
        Case{"unknown_fields_skipped", remove,
             "\x08\x01"s + "\x21" + std::string(8, '\0') + "\x2d" + std::string(4, '\0') + "\x3b\x08\x01\x3c"s +
                 delimited('\x12', "wg0"),
             nullptr},
        Case{"field_one_is_unknown_for_remove", remove, delimited('\x0a', "wg0"), nullptr},
        Case{"empty_name_for_read", read, "\x12\x00"s, nullptr},
        Case{"ten_byte_varint", read, "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, nullptr},
        Case{"bad_utf8_in_nested_key", create, delimited('\x0a', delimited('\x2a', delimited('\x0a', "\xc3\x28"))),
             "failed to decode Protobuf message: Peer.public_key: InterfaceConfig.peers: "
             "CreateInterfaceRequest.config: invalid string value: data is not UTF-8 encoded"},
        Case{"surrogate_is_not_utf8", remove, delimited('\x12', "\xed\xa0\x80"),
             "failed to decode Protobuf message: RemoveInterfaceRequest.interface_name: invalid string value: data is "
             "not UTF-8 encoded"},
        Case{"overlong_is_not_utf8", read, delimited('\x12', "\xc0\xaf"),
             "failed to decode Protobuf message: ReadInterfaceDataRequest.interface_name: invalid string value: data "
             "is not UTF-8 encoded"},
        Case{"string_as_varint", remove, "\x10\x01"s,
             "failed to decode Protobuf message: RemoveInterfaceRequest.interface_name: invalid wire type: Varint "
             "(expected LengthDelimited)"},
        Case{"port_as_length_delimited", create, delimited('\x0a', delimited('\x22', "\x01")),
             "failed to decode Protobuf message: InterfaceConfig.port: CreateInterfaceRequest.config: invalid wire "
             "type: LengthDelimited (expected Varint)"},
        Case{"truncated_string", remove, "\x12\x05wg"s,
             "failed to decode Protobuf message: RemoveInterfaceRequest.interface_name: buffer underflow"},
        Case{"truncated_varint_value", create, delimited('\x0a', "\x20\x80"s),
             "failed to decode Protobuf message: InterfaceConfig.port: CreateInterfaceRequest.config: invalid "
             "varint"},
        Case{"eleven_byte_varint", read, "\x08" + std::string(10, '\xff') + "\x01",
             "failed to decode Protobuf message: invalid varint"},
        Case{"field_number_zero", create, delimited('\x0a', "\x00\x01"s),
             "failed to decode Protobuf message: CreateInterfaceRequest.config: invalid tag value: 0"},
        Case{"wire_type_seven", read, "\x0f"s, "failed to decode Protobuf message: invalid wire type value: 7"},
        Case{"stray_end_group", read, "\x0c"s, "failed to decode Protobuf message: unexpected end group tag"},
        Case{"unterminated_group", read, "\x0b\x08\x01"s, "failed to decode Protobuf message: buffer underflow"},
        Case{"truncated_fixed64", read, "\x09\x01\x02"s, "failed to decode Protobuf message: buffer underflow"},
        Case{"groups_nested_too_deep", read, std::string(101, '\x0b') + std::string(101, '\x0c'),
             "failed to decode Protobuf message: recursion limit reached"},
        Case{"groups_nested_to_the_limit", read, std::string(100, '\x0b') + std::string(100, '\x0c'), nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Utf8, AcceptsEveryEncodingLength) {
  // One character each of one, two, three and four bytes.
  EXPECT_TRUE(base::is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(base::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(base::is_valid_utf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(base::is_valid_utf8("\x80"));              // stray continuation
}

}  // namespace
}  // namespace kestrune::service
