/*
 * Checks which events reach a logger's console and file, and how the stack of active spans moves
 * between threads. Logger tests dispatch hand-built events through a real queue and compare two
 * vectors, one filled by the console callback and one by a line writer. The file vector is
 * complete only after the logger is destroyed, so each of these tests keeps its logger in an inner
 * block and asserts after it.
 */
#include "service/logging/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace kestrune::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RecordingWriter final : public LineWriter {
 public:
  explicit RecordingWriter(std::vector<std::string>& lines) : lines_(lines) {}
  void write_lines(std::string_view lines) override {
    // One call may bring several lines, so the text is cut after each newline: "a\nb\n" is stored
    // as "a\n" and "b\n". Text after the last newline would not be recorded.
    for (std::size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
      lines_.emplace_back(lines.substr(0, end + 1));
    }
  }

 private:
  std::vector<std::string>& lines_;
};

// A logger whose console and file land in vectors.
struct LoggerFixture : ::testing::Test {
  std::vector<std::string> console;
  std::vector<std::string> file;
  Fields no_fields;

  // Both filter strings must parse, as the results are dereferenced directly. The console callback
  // captures the fixture, so the logger must not outlive it.
  Logger make(std::string_view console_filter, std::string_view file_filter = "debug,grpc=info") {
    auto queue = LineQueue::start(std::make_unique<RecordingWriter>(file));
    return Logger(
        *parse_filter(console_filter), ConsoleLayout::Plain,
        [this](std::string_view text) { console.emplace_back(text); }, *parse_filter(file_filter), std::move(*queue));
  }

  void log(const Logger& logger, Level level, std::string_view target, std::string_view message,
           const SpanContext& spans = {}) {
    logger.dispatch(Event{std::chrono::system_clock::now(), level, target, message, no_fields, spans, "f.cpp", 1});
  }
};

TEST_F(LoggerFixture, TraceIsNeverWrittenWhateverTheFiltersAdmit) {
  {
    // Both filters admit trace here, so the refusal below and the Debug maximum can only come from
    // the logger itself.
    Logger logger = make("trace", "trace");
    EXPECT_FALSE(logger.enabled(Level::Trace, "kestrune_client::service"));
    EXPECT_EQ(logger.max_level(), LevelFilter::Debug);
    log(logger, Level::Trace, "kestrune_client::service", "hidden");
    log(logger, Level::Debug, "kestrune_client::service", "shown");
  }  // the logger's queue drains on destruction
  ASSERT_EQ(console.size(), 1u);
  EXPECT_THAT(console[0], HasSubstr("shown"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_THAT(file[0], HasSubstr("shown"));
}

TEST_F(LoggerFixture, EachSinkAppliesItsOwnFilter) {
  {
    Logger logger = make("info,grpc=info");
    EXPECT_TRUE(logger.enabled(Level::Debug, "kestrune_client::service"));  // the file takes it
    EXPECT_FALSE(logger.enabled(Level::Debug, "grpc"));
    EXPECT_EQ(logger.max_level("grpc"), LevelFilter::Info);
    // The console's info filter refuses this line and the file's debug filter takes it. "grpc
    // debug" is refused by both, hence two console lines and three file lines.
    log(logger, Level::Debug, "kestrune_client::service", "debug line");
    log(logger, Level::Info, "kestrune_client::service", "info line");
    log(logger, Level::Debug, "grpc", "grpc debug");
    log(logger, Level::Info, "grpc", "grpc info");
  }
  ASSERT_EQ(console.size(), 2u);
  EXPECT_THAT(console[0], HasSubstr("info line"));
  EXPECT_THAT(console[1], HasSubstr("grpc info"));
  ASSERT_EQ(file.size(), 3u);
  EXPECT_THAT(file[0], HasSubstr("debug line"));
  EXPECT_THAT(file[1], HasSubstr("info line"));
  EXPECT_THAT(file[2], HasSubstr("grpc info"));
}

TEST(Spans, ContextCarriesSpansToAnotherThreadAndIsRestoredAfterwards) {
  Span outer("read_interface_data", Level::Info, {{"interface_name", std::string("wg0")}});
  SpanContext captured;
  {
    SpanGuard entered(outer);
    {
      Span inner("inner", Level::Debug, {});
      SpanGuard inner_entered(inner);
      ASSERT_EQ(current_span_context().size(), 2u);
    }
    // The inner guard has already ended, so of the two spans seen above only the outer one is
    // captured.
    captured = current_span_context();
  }
  EXPECT_TRUE(current_span_context().empty());
  ASSERT_EQ(captured.size(), 1u);

  SpanContext seen_inside;
  SpanContext seen_after;
  std::thread([&] {
    Span local("local", Level::Info, {});
    SpanGuard local_entered(local);
    {
      // The carried context replaces the thread's own stack instead of adding to it: one span is
      // seen inside, not two, and "local" is back once the guard ends.
      SpanContextGuard carried(captured);
      seen_inside = current_span_context();
    }
    seen_after = current_span_context();
  }).join();
  ASSERT_EQ(seen_inside.size(), 1u);
  EXPECT_EQ(seen_inside[0], outer.data());
  ASSERT_EQ(seen_after.size(), 1u);
  EXPECT_NE(seen_after[0], outer.data());
}

}  // namespace
}  // namespace kestrune::service
