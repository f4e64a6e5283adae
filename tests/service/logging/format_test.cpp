#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/json_string.hpp"
#include "service/logging/capped_text.hpp"
#include "service/logging/console_format.hpp"
#include "service/logging/json_format.hpp"
#include "service/logging/rolling_file.hpp"
#include "service/logging/timestamp.hpp"
#include "support/scoped_env.hpp"

namespace kestrune::service {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const TimePoint may_first = sys_days{2024y / May / 1} + 12h + 34min + 56s + 123456us;

TEST(Timestamp, Rfc3339InUtcWithSixFractionalDigits) {
  EXPECT_EQ(format_timestamp(may_first), "2024-05-01T12:34:56.123456Z");
  // Five microseconds must be padded to `.000005`; without the zeros it would read as half a
  // second.
  EXPECT_EQ(format_timestamp(TimePoint{sys_days{2024y / December / 31}} + 5us), "2024-12-31T00:00:00.000005Z");
  EXPECT_EQ(format_timestamp(may_first + 999ns), "2024-05-01T12:34:56.123456Z");  // truncated, never rounded up
  EXPECT_EQ(log_file_name(sys_days{2024y / May / 1}), "orvanel-service.log.2024-05-01");
}

struct EscapeCase {
  std::string text;
  std::string json;
};

class JsonString : public ::testing::TestWithParam<EscapeCase> {};

// The function appends to `out` and writes the surrounding quotes itself, so the expected texts
// include them.
TEST_P(JsonString, EscapesAndRepairs) {
  std::string out;
  text::append_json_string(out, GetParam().text);
  EXPECT_EQ(out, GetParam().json);
}

// The control character row passes a length of 4 because its first byte is zero and would end a C
// string. Byte 0x7f stays as it is, since JSON demands escapes only below 0x20. Each fault becomes
// U+FFFD, the bytes `EF BF BD`: a sequence cut short gives one for all its bytes, as in
// `\xE2\x82z`, while the overlong, surrogate and out of range forms give one for each byte.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonString,
    ::testing::Values(EscapeCase{"plain", R"("plain")"}, EscapeCase{"q\"b\\s/", R"("q\"b\\s/")"},
                      EscapeCase{"\n\r\t\b\f", R"("\n\r\t\b\f")"},
                      EscapeCase{std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
                      EscapeCase{"\x1b[31mred", R"("\u001b[31mred")"},
                      EscapeCase{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91",
                                 "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91\""},
                      // Invalid UTF-8: a stray continuation byte, a truncated sequence,
                      // an overlong form and an encoded surrogate.
                      EscapeCase{"a\x80z", "\"a\xEF\xBF\xBDz\""}, EscapeCase{"\xE2\x82z", "\"\xEF\xBF\xBDz\""},
                      EscapeCase{"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      EscapeCase{"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      EscapeCase{"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      EscapeCase{"end\xF0\x9F", "\"end\xEF\xBF\xBD\""}));

// The members depend on their order: `spans` takes its data from `outer` and `inner`, so both must
// be declared before it.
struct FormatFixture : ::testing::Test {
  // One field of each kind: unsigned, negative, boolean, and a string with a quote that JSON must
  // escape and the console must not.
  Fields fields{
      {"attempt", std::uint64_t{3}}, {"delta", std::int64_t{-2}}, {"ok", true}, {"peer", std::string("p\"1")}};
  Span outer{"create_interface", Level::Info, {{"interface_name", std::string("wg0")}}};
  Span inner{"configure", Level::Debug, {}};
  // Outermost first, the order in which the formatters expect the spans.
  SpanContext spans{outer.data(), inner.data()};
  SpanContext no_spans;

  // A null origin marks an event logged directly; the forwarded case sets one.
  Event event(const SpanContext& context, const ForwardedOrigin* origin = nullptr) const {
    return Event{may_first, Level::Info, "kestrune_client::service", "Created \"wg0\"",
                 fields,    context,     "src/service/create.cpp",   42,
                 origin};
  }
};

// `span` repeats the innermost entry of `spans`, and a span's own fields come before its `name`.
// The final newline is a separate literal because a raw string would keep the backslash and the
// `n`.
TEST_F(FormatFixture, JsonLineKeysInOrderWithSpansOutermostFirst) {
  EXPECT_EQ(format_json_line(event(spans)),
            R"({"timestamp":"2024-05-01T12:34:56.123456Z","level":"INFO",)"
            R"("fields":{"message":"Created \"wg0\"","attempt":3,"delta":-2,"ok":true,"peer":"p\"1"},)"
            R"("target":"kestrune_client::service",)"
            R"("span":{"name":"configure"},)"
            R"("spans":[{"interface_name":"wg0","name":"create_interface"},{"name":"configure"}]})"
            "\n");
}

TEST_F(FormatFixture, JsonLineOutsideSpansHasNoSpanKeys) {
  std::string line = format_json_line(event(no_spans));
  // The missing closing quote lets this one pattern rule out both `span` and `spans`.
  EXPECT_THAT(line, Not(HasSubstr("\"span")));
  EXPECT_THAT(line, ::testing::EndsWith(R"("target":"kestrune_client::service"})"
                                        "\n"));
}

TEST_F(FormatFixture, ForwardedRecordsCarryTheirOriginAfterTheMessage) {
  ForwardedOrigin origin{"orvanel_nuvrel::netlink", "orvanel_nuvrel::netlink", "src/netlink.cpp", 7};
  Fields none;
  Event forwarded{may_first, Level::Debug, "orvanel_nuvrel::netlink", "sent", none, no_spans, "src/netlink.cpp",
                  7,         &origin};
  EXPECT_EQ(format_json_line(forwarded),
            R"({"timestamp":"2024-05-01T12:34:56.123456Z","level":"DEBUG",)"
            R"("fields":{"message":"sent","log.target":"orvanel_nuvrel::netlink",)"
            R"("log.module_path":"orvanel_nuvrel::netlink","log.file":"src/netlink.cpp","log.line":7},)"
            R"("target":"orvanel_nuvrel::netlink"})"
            "\n");
  ForwardedOrigin sparse{"orvanel_nuvrel::utils", "", "", 0};
  forwarded.origin = &sparse;
  EXPECT_THAT(format_json_line(forwarded),
              HasSubstr(R"("fields":{"message":"sent","log.target":"orvanel_nuvrel::utils"},)"));
}

// The level is padded to five characters, hence two blanks before INFO. Spans run innermost first
// here, the reverse of the JSON order, and a span without fields has no `with`. An empty line
// closes the record.
TEST_F(FormatFixture, ConsoleLayoutWithoutColour) {
  EXPECT_EQ(format_console(event(spans), ConsoleLayout::Plain),
            "  2024-05-01T12:34:56.123456Z  INFO kestrune_client::service: Created \"wg0\", attempt: 3, delta: -2, "
            "ok: true, peer: p\"1\n"
            "    at src/service/create.cpp:42\n"
            "    in configure\n"
            "    in create_interface with interface_name: wg0\n"
            "\n");
}

TEST_F(FormatFixture, ConsoleEscapesControlCharactersFromAnySource) {
  Fields hostile{{"name", std::string("wg\x1b]0;x\x07")}};
  Event e{may_first, Level::Warn, "t", "line\nbreak", hostile, no_spans, "", 0, nullptr};
  EXPECT_EQ(format_console(e, ConsoleLayout::Plain),
            "  2024-05-01T12:34:56.123456Z  WARN t: line\\x0abreak, name: wg\\x1b]0;x\\x07\n\n");
}

TEST_F(FormatFixture, ConsoleColourUsesEscapeSequences) {
  std::string coloured = format_console(event(spans), ConsoleLayout::Coloured);
  // The padding blank lies inside the coloured part.
  EXPECT_THAT(coloured, HasSubstr("\x1b[32m INFO\x1b[0m"));
  EXPECT_THAT(coloured, HasSubstr("Created \"wg0\""));
}

// Here the spans run outermost first, with their fields in braces. Timestamp and source position
// are left out, and the level is not padded.
TEST_F(FormatFixture, JournalLayoutIsOneLineLedByTheSyslogPriority) {
  EXPECT_EQ(format_console(event(spans), ConsoleLayout::Journal),
            "<6>INFO create_interface{interface_name: wg0}: configure: kestrune_client::service: Created \"wg0\", "
            "attempt: 3, delta: -2, ok: true, peer: p\"1\n");
}

struct JournalPriorityCase {
  Level level;
  const char* prefix;
};

class JournalPriority : public ::testing::TestWithParam<JournalPriorityCase> {};

TEST_P(JournalPriority, EachLevelGetsItsSyslogPriority) {
  Fields none;
  SpanContext no_spans;
  // A time and a file are given although neither may show up in the line.
  Event e{TimePoint{}, GetParam().level, "t", "m", none, no_spans, "f.cpp", 1, nullptr};
  EXPECT_EQ(format_console(e, ConsoleLayout::Journal), std::string(GetParam().prefix) + " t: m\n");
}

// Syslog has nothing below debug, so Trace shares priority 7 with Debug and only the word tells
// them apart.
INSTANTIATE_TEST_SUITE_P(Table, JournalPriority,
                         ::testing::Values(JournalPriorityCase{Level::Error, "<3>ERROR"},
                                           JournalPriorityCase{Level::Warn, "<4>WARN"},
                                           JournalPriorityCase{Level::Info, "<6>INFO"},
                                           JournalPriorityCase{Level::Debug, "<7>DEBUG"},
                                           JournalPriorityCase{Level::Trace, "<7>TRACE"}));

TEST_F(FormatFixture, JournalLineCannotBeSplitOrColouredByItsText) {
  // If the newline got through, the journal would take the rest as a second record with priority
  // 3.
  Fields hostile{{"name", std::string("wg\n<3>forged\x1b[31m")}};
  Event e{may_first, Level::Info, "t", "line\nbreak", hostile, no_spans, "", 0, nullptr};
  EXPECT_EQ(format_console(e, ConsoleLayout::Journal), "<6>INFO t: line\\x0abreak, name: wg\\x0a<3>forged\\x1b[31m\n");
}

// A client's oversized input (a 4 MiB interface name) in a message, a field
// or a span field makes a line of a few KiB in every layout: the start of
// each text, cut at a character boundary, and its whole size.
TEST_F(FormatFixture, OversizedTextsAreCutInEveryLayout) {
  const std::string huge(4 << 20, 'n');
  // A two-byte character straddles the message's limit: it is not cut.
  const std::string message = std::string(max_logged_message - 1, 'm') + "\xc3\xa9" + huge;
  const Fields big{{"name", huge}};
  const Span span{"remove_interface", Level::Info, {{"interface_name", huge}}};
  const SpanContext context{span.data()};
  const Event e{may_first, Level::Error, "t", message, big, context, "", 0, nullptr};
  const std::string cut_message =
      std::string(max_logged_message - 1, 'm') + fmt::format("... ({} bytes)", message.size());
  const std::string cut_field = std::string(max_logged_field, 'n') + "... (4194304 bytes)";

  const std::string json = format_json_line(e);
  EXPECT_LT(json.size(), 8u * 1024);
  EXPECT_THAT(json, HasSubstr("\"message\":\"" + cut_message + "\""));
  EXPECT_THAT(json, HasSubstr("\"name\":\"" + cut_field + "\""));
  EXPECT_THAT(json, HasSubstr("\"interface_name\":\"" + cut_field + "\""));
  for (const auto layout : {ConsoleLayout::Plain, ConsoleLayout::Journal}) {
    const std::string line = format_console(e, layout);
    EXPECT_LT(line.size(), 8u * 1024);
    EXPECT_THAT(line, HasSubstr(cut_message));
    EXPECT_THAT(line, HasSubstr("name: " + cut_field));
  }
  // Texts within the limits are written whole.
  const std::string longest(max_logged_message, 'm');
  const Fields fitting{{"name", std::string(max_logged_field, 'n')}};
  const Event whole{may_first, Level::Error, "t", longest, fitting, no_spans, "", 0, nullptr};
  EXPECT_THAT(format_json_line(whole), HasSubstr("\"message\":\"" + longest + "\""));
  EXPECT_THAT(format_json_line(whole), HasSubstr("\"name\":\"" + std::string(max_logged_field, 'n') + "\""));
}

// The journal is recognised by the device and inode systemd names in
// JOURNAL_STREAM, compared with those of the descriptor itself.
TEST(JournalStream, RecognisedOnlyByItsDeviceAndInode) {
  // A temporary file gives an open descriptor with a device and inode of its own, so the test
  // needs no real journal.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  int fd = fileno(file);
  struct stat status {};
  ASSERT_EQ(fstat(fd, &status), 0);
  std::string own = fmt::format("{}:{}", status.st_dev, status.st_ino);
  // Each of these two agrees with the file in one number only, so both have to be compared.
  std::string other_inode = fmt::format("{}:{}", status.st_dev, status.st_ino + 1);
  std::string other_device = fmt::format("{}:{}", status.st_dev + 1, status.st_ino);
  std::string trailing = own + "x";
  std::string signed_device = "+" + own;
  EXPECT_TRUE(is_journal_stream(fd, own.c_str()));
  // The cast gives the list a single element type; a bare nullptr next to string literals would
  // not compile. The last two values hold the right numbers, but with an extra character after or
  // before them.
  for (const char* value : {static_cast<const char*>(nullptr), "", ":", "1", other_inode.c_str(), other_device.c_str(),
                            trailing.c_str(), signed_device.c_str()}) {
    EXPECT_FALSE(is_journal_stream(fd, value)) << (value == nullptr ? "(unset)" : value);
  }
  // The text is right but the descriptor is not valid, so there is nothing to compare it with.
  EXPECT_FALSE(is_journal_stream(-1, own.c_str()));
  std::fclose(file);
}

struct NoColourCase {
  const char* value;  // nullptr: unset
  bool colour;
};

class NoColour : public ::testing::TestWithParam<NoColourCase> {};

TEST_P(NoColour, OnlyANonEmptyValueTurnsColourOff) {
  // An absent value unsets the variable, so the environment of the test run cannot decide the
  // result.
  const test_support::ScopedEnv no_color(
      "NO_COLOR", GetParam().value == nullptr ? std::nullopt : std::optional<std::string>(GetParam().value));
  EXPECT_EQ(console_colour_from_environment(), GetParam().colour);
}

// The value `0` also turns colour off, because only emptiness is looked at and not the meaning.
INSTANTIATE_TEST_SUITE_P(Table, NoColour,
                         ::testing::Values(NoColourCase{nullptr, true}, NoColourCase{"", true},
                                           NoColourCase{"1", false}, NoColourCase{"0", false}));

}  // namespace
}  // namespace kestrune::service
