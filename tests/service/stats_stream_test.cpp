// The statistics collector in process. A recording sink stands in for the
// call, a stepped clock for time and the runtime, a scripted read for the
// device. Each sequence drives one stream from its start to its end and
// compares what the call and the log received, in order, and when the device
// was read.

#include "service/calls/stats_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client.pb.h"
#include "service/logging/logger.hpp"
#include "service/runtime.hpp"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using orvanel_nuvrel::Host;
using orvanel_nuvrel::Key;
using orvanel_nuvrel::Peer;
using orvanel_nuvrel::WireGuardApiError;
using Seconds = std::chrono::seconds;

constexpr Seconds period = 10s;
const std::string interface_name = "wg0";

// What the call and the log received, in order, one line per event; filled
// from the collector's threads.
class Timeline {
 public:
  void add(std::string line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    added_.notify_all();
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  void wait_for(const std::string& line) {
    std::unique_lock lock(mutex_);
    added_.wait(lock, [&] { return std::ranges::find(lines_, line) != lines_.end(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

// The process logger, installed once, adds the collector's errors and its
// end line to the timeline of the stream under test: "log LEVEL message",
// with " (outside the stream's span)" when the span is missing.
class LogToTimeline {
 public:
  static LogToTimeline& installed() {
    static LogToTimeline* capture = [] {
      auto* made = new LogToTimeline;
      auto console = parse_filter("kestrune_client::service=debug");
      const bool ok = console && install_logger(std::make_unique<Logger>(
                                     *console, ConsoleLayout::Plain,
                                     [made](std::string_view text) { made->take(text); }, Filter{}, nullptr));
      if (!ok) std::abort();
      return made;
    }();
    return *capture;
  }

  void attach(Timeline* timeline) {
    const std::lock_guard lock(mutex_);
    timeline_ = timeline;
  }

 private:
  void take(std::string_view text) {
    // "  <time> LEVEL target: message\n    at file:line\n    in span with fields\n"
    constexpr std::string_view target = " kestrune_client::service: ";
    const auto first_line = text.substr(0, text.find('\n'));
    const auto at = first_line.find(target);
    if (at == std::string_view::npos) return;
    const auto message = first_line.substr(at + target.size());
    const auto before = first_line.substr(0, at);
    const auto level = before.substr(before.rfind(' ') + 1);
    if (level == "DEBUG" && !message.starts_with("The client has disconnected")) return;
    const bool in_span = text.find(fmt::format("    in read_interface_data with interface_name: {}\n",
                                               interface_name)) != std::string_view::npos;
    const std::lock_guard lock(mutex_);
    if (timeline_ == nullptr) return;
    timeline_->add(fmt::format("log {} {}{}", level, message, in_span ? "" : " (outside the stream's span)"));
  }

  std::mutex mutex_;
  Timeline* timeline_ = nullptr;
};

// Texts of the timeline.
std::string write_line(int port, int peers) { return fmt::format("write port={} peers={}", port, peers); }
const std::string finish_ok = R"(finish OK "")";
const std::string finish_cancelled = R"(finish CANCELLED "")";
const std::string log_channel_closed = "log ERROR Couldn't send network usage stats update for wg0: channel closed";
const std::string log_end =
    "log DEBUG The client has disconnected from the network usage statistics data stream for interface wg0, "
    "stopping the statistics data collection task.";

WireGuardApiError read_failure() { return WireGuardApiError::netlink_error("No such device (os error 19)"); }
const std::string log_read_failed =
    "log ERROR Failed to retrieve network usage stats for interface wg0: " + read_failure().display();

// Writes of the messages of reads `first` to `last`; only the first read
// has a peer to report.
std::vector<std::string> writes(int first, int last) {
  std::vector<std::string> lines;
  for (int port = first; port <= last; ++port) lines.push_back(write_line(port, port == 1 ? 1 : 0));
  return lines;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<int> repeated(int seconds, int times) { return std::vector<int>(static_cast<std::size_t>(times), seconds); }

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Records what the collector asks of the call; the test says when the write
// in flight is done, as gRPC would.
class RecordingSink final : public StreamSink {
 public:
  explicit RecordingSink(Timeline& timeline) : timeline_(timeline) {}

  void attach(const std::shared_ptr<StatisticsCollector>& collector) { collector_ = collector; }

  void push(std::string message) override {
    client::InterfaceData data;
    const bool parsed = data.ParseFromString(message);
    std::string line = parsed ? write_line(static_cast<int>(data.listen_port()), data.peers_size()) : "write garbage";
    if (write_in_flight_) line += " (while another write was in flight)";
    if (finished_) line += " (after the finish)";
    write_in_flight_ = true;
    timeline_.add(std::move(line));
  }

  void finish(CallStatus status) override {
    const char* code = status.code == CallStatus::Code::Ok ? "OK" : "CANCELLED";
    std::string line = fmt::format(R"(finish {} "{}")", code, status.message);
    if (write_in_flight_) line += " (with a write in flight)";
    if (finished_) line += " (again)";
    finished_ = true;
    timeline_.add(std::move(line));
  }

  // Completes the write in flight, if any, as gRPC reports it.
  void complete_write(bool ok) {
    if (!write_in_flight_) {
      timeline_.add("no write in flight to complete");
      return;
    }
    write_in_flight_ = false;
    if (auto collector = collector_.lock()) collector->on_write_done(ok);
  }

 private:
  Timeline& timeline_;
  std::weak_ptr<StatisticsCollector> collector_;
  bool write_in_flight_ = false;
  bool finished_ = false;
};

// Time moves only when the test says so; tasks run on the test's thread,
// one after another, when the test lets the clock run.
class SteppedClock final : public CollectorClock {
 public:
  TimePoint now() const override { return now_; }

  void run_soon(Task task) override { ready_.push_back(std::move(task)); }

  std::unique_ptr<Wakeup> run_at(TimePoint due, Task task) override {
    auto wakeup = std::make_unique<HeldTask>(std::move(task));
    timers_.push_back({due, wakeup->task});
    return wakeup;
  }

  // Moves the clock to `moment`, then runs every task that is due, and the
  // tasks those start, until none is left.
  void run_until(TimePoint moment) {
    now_ = moment;
    for (;;) {
      std::ranges::stable_sort(timers_, {}, &Timer::due);
      while (!timers_.empty() && timers_.front().due <= now_) {
        if (auto held = timers_.front().task.lock()) ready_.push_back(*held);
        timers_.erase(timers_.begin());
      }
      if (ready_.empty()) return;
      auto task = std::move(ready_.front());
      ready_.erase(ready_.begin());
      task();
    }
  }

 private:
  // Like an alarm, the wake-up holds its task until it is dropped.
  struct HeldTask final : Wakeup {
    explicit HeldTask(Task held) : task(std::make_shared<Task>(std::move(held))) {}
    std::shared_ptr<Task> task;
  };
  struct Timer {
    TimePoint due;
    std::weak_ptr<Task> task;
  };

  TimePoint now_{};
  std::vector<Task> ready_;
  std::vector<Timer> timers_;
};

// The device: read number n reports listen port n, one peer that has
// completed a handshake (unchanged from read to read) and one that has not.
class ScriptedDevice {
 public:
  explicit ScriptedDevice(const SteppedClock& clock) : clock_(clock), start_(clock.now()) {}

  StatisticsCollector::ReadDevice reader() {
    return [this]() -> orvanel_nuvrel::WireGuardApi::Result<Host> {
      reads_at_.push_back(static_cast<int>(std::chrono::duration_cast<Seconds>(clock_.now() - start_).count()));
      if (failing_) return std::unexpected(read_failure());
      Host host;
      host.listen_port = static_cast<std::uint16_t>(reads_at_.size());
      host.peers.emplace(handshaken().public_key, handshaken());
      host.peers.emplace(never_handshaken().public_key, never_handshaken());
      return host;
    };
  }

  void fail_from_now() { failing_ = true; }
  const std::vector<int>& reads_at() const { return reads_at_; }

 private:
  static Peer peer(std::uint8_t id) {
    Key::Bytes bytes{};
    bytes.fill(id);
    Peer made;
    made.public_key = Key(bytes);
    return made;
  }
  static Peer handshaken() {
    auto made = peer(1);
    made.last_handshake = orvanel_nuvrel::Timestamp{1700000000, 0};
    made.rx_bytes = 1000;
    return made;
  }
  static Peer never_handshaken() { return peer(2); }

  const SteppedClock& clock_;
  const CollectorClock::TimePoint start_;
  std::vector<int> reads_at_;
  bool failing_ = false;
};

// Steps of a sequence.
struct RunUntil {
  Seconds after_start;  // moves the clock there and runs what is due
};
struct CompleteWrites {
  int count = 1;
  bool ok = true;
};
struct Cancel {};
struct FailReads {};
using Step = std::variant<RunUntil, CompleteWrites, Cancel, FailReads>;

struct Sequence {
  std::string name;
  std::vector<Step> steps;
  std::vector<int> reads_at;          // seconds after the start
  std::vector<std::string> timeline;  // what the call and the log received
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

// The span the daemon runs a collector in.
SpanContext stream_span() {
  const Span span("read_interface_data", Level::Info, {{"interface_name", interface_name}});
  const SpanGuard entered(span);
  return current_span_context();
}

// One stream: the collector with its fakes, started, the log on its timeline.
class StreamUnderTest {
 public:
  StreamUnderTest() {
    LogToTimeline::installed().attach(&timeline);
    collector =
        std::make_shared<StatisticsCollector>(clock, sink, interface_name, device.reader(), period, stream_span());
    sink.attach(collector);
    collector->start();
  }
  ~StreamUnderTest() { LogToTimeline::installed().attach(nullptr); }

  void apply(const Step& step) {
    std::visit(
        [this](const auto& how) {
          using Kind = std::decay_t<decltype(how)>;
          if constexpr (std::is_same_v<Kind, RunUntil>) {
            clock->run_until(CollectorClock::TimePoint{} + how.after_start);
          } else if constexpr (std::is_same_v<Kind, CompleteWrites>) {
            for (int i = 0; i < how.count; ++i) sink.complete_write(how.ok);
          } else if constexpr (std::is_same_v<Kind, Cancel>) {
            collector->on_cancel();
          } else {
            device.fail_from_now();
          }
        },
        step);
  }

  Timeline timeline;
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  RecordingSink sink{timeline};
  ScriptedDevice device{*clock};
  std::shared_ptr<StatisticsCollector> collector;
};

std::string describe(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

class StatisticsStreamSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(StatisticsStreamSequence, DeliversAndEndsAsTheStreamShould) {
  const auto& sequence = GetParam();
  std::weak_ptr<StatisticsCollector> collector;
  StreamUnderTest stream;
  collector = stream.collector;
  for (const auto& step : sequence.steps) stream.apply(step);

  EXPECT_EQ(stream.device.reads_at(), sequence.reads_at);
  const auto timeline = stream.timeline.lines();
  EXPECT_EQ(timeline, sequence.timeline) << "received:" << describe(timeline);
  // Every sequence ends the stream: nothing but the test may hold the
  // collector then, not even the wake-up of its last tick.
  stream.collector.reset();
  EXPECT_TRUE(collector.expired()) << "the collector outlived its stream";
}

// 66 reads fill the stream: one write in flight, 64 messages queued, one
// waiting for room.
constexpr int filling_reads = 1 + static_cast<int>(stream_queue_capacity) + 1;

const Sequence sequences[] = {
    {"FirstTickAtOnceThenOnePerPeriod",
     {RunUntil{0s}, CompleteWrites{}, RunUntil{9s}, RunUntil{10s}, CompleteWrites{}, RunUntil{19s}, FailReads{},
      RunUntil{20s}},
     {0, 10, 20},
     concat({writes(1, 2), {log_read_failed, log_end, finish_ok}})},

    {"OverdueTicksBackToBackThenOnTheScheduleFromTheStart",
     {RunUntil{0s}, CompleteWrites{}, RunUntil{35s}, RunUntil{39s}, RunUntil{40s}, CompleteWrites{4}, FailReads{},
      RunUntil{50s}},
     {0, 35, 35, 35, 40, 50},
     concat({writes(1, 5), {log_read_failed, log_end, finish_ok}})},

    // The queue bound: while the client takes nothing, the collector stops
    // reading; every message comes, in order, once the client takes them.
    {"SlowSinkHoldsTheQueueBoundWithOneWriteInFlight",
     {RunUntil{0s}, RunUntil{1000s}, RunUntil{2000s}, CompleteWrites{}, RunUntil{2000s}, FailReads{}, CompleteWrites{},
      RunUntil{2000s}, CompleteWrites{filling_reads - 1}},
     concat({{0}, repeated(1000, filling_reads - 1), {2000, 2000}}),
     concat({writes(1, 3), {log_read_failed, log_end}, writes(4, filling_reads + 1), {finish_ok}})},

    // Waiting for room, the collector learns of the cancel at once; the
    // write in flight then fails and ends the call.
    {"CancelWhileWaitingForRoom",
     {RunUntil{0s}, RunUntil{1000s}, Cancel{}, CompleteWrites{1, false}, RunUntil{2000s}},
     concat({{0}, repeated(1000, filling_reads - 1)}),
     concat({writes(1, 1), {log_channel_closed, log_end, finish_cancelled}})},

    // Waiting for its next tick, the collector learns of it at its next
    // hand-over; the call ends at once.
    {"CancelWhileWaitingForTheNextTick",
     {RunUntil{0s}, CompleteWrites{}, Cancel{}, RunUntil{10s}, RunUntil{100s}},
     {0, 10},
     concat({writes(1, 1), {finish_cancelled, log_channel_closed, log_end}})},

    // A write that completes just after the cancel: the queued messages are
    // not written.
    {"CancelWithMessagesQueued",
     {RunUntil{0s}, RunUntil{25s}, Cancel{}, CompleteWrites{}, RunUntil{30s}, RunUntil{100s}},
     {0, 25, 25, 30},
     concat({writes(1, 1), {finish_cancelled, log_channel_closed, log_end}})},

    {"FailedWriteWithMessagesQueued",
     {RunUntil{0s}, RunUntil{25s}, CompleteWrites{1, false}, RunUntil{30s}, RunUntil{100s}},
     {0, 25, 25, 30},
     concat({writes(1, 1), {finish_cancelled, log_channel_closed, log_end}})},

    // The messages already queued still reach the client, then the call
    // ends OK.
    {"ReadFailureWithMessagesQueued",
     {RunUntil{0s}, RunUntil{25s}, FailReads{}, RunUntil{30s}, CompleteWrites{3}},
     {0, 25, 25, 30},
     concat({writes(1, 1), {log_read_failed, log_end}, writes(2, 3), {finish_ok}})},

    {"FirstReadFails", {FailReads{}, RunUntil{0s}, RunUntil{100s}}, {0}, {log_read_failed, log_end, finish_ok}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, StatisticsStreamSequence, ::testing::ValuesIn(sequences),
                         [](const auto& sequence) { return sequence.param.name; });

// The first message carries the listen port and, of the peers, only the
// one that has completed a handshake, in full.
TEST(StatisticsStream, FirstMessageCarriesTheHandshakenPeer) {
  class KeepingSink final : public StreamSink {
   public:
    void push(std::string message) override { messages.push_back(std::move(message)); }
    void finish(CallStatus) override {}
    std::vector<std::string> messages;
  };
  KeepingSink sink;
  auto clock = std::make_shared<SteppedClock>();
  ScriptedDevice device(*clock);
  auto collector =
      std::make_shared<StatisticsCollector>(clock, sink, interface_name, device.reader(), period, SpanContext{});
  collector->start();
  clock->run_until(CollectorClock::TimePoint{});

  ASSERT_EQ(sink.messages.size(), 1u);
  client::InterfaceData first;
  ASSERT_TRUE(first.ParseFromString(sink.messages[0]));
  EXPECT_EQ(first.listen_port(), 1u);
  ASSERT_EQ(first.peers_size(), 1);
  std::string key_hex;
  for (std::size_t i = 0; i < Key::size; ++i) key_hex += "01";
  EXPECT_EQ(first.peers(0).public_key(), key_hex);
  EXPECT_EQ(first.peers(0).last_handshake(), 1700000000u);
  EXPECT_EQ(first.peers(0).rx_bytes(), 1000u);

  // The collector now waits for its next tick: end it.
  collector->on_cancel();
  clock->run_until(CollectorClock::TimePoint{} + period);
}

// The collector's threads for real: ticks on the runtime's workers, back to
// back, writes completed from a thread of the call's own, the cancel from a
// third. Whatever the interleaving, the call sees each message once and in
// order, one write at a time, then exactly one end: CANCELLED.
class ThreadedSink final : public StreamSink {
 public:
  void push(std::string message) override {
    client::InterfaceData data;
    const bool parsed = data.ParseFromString(message);
    const std::lock_guard lock(mutex_);
    if (!parsed) faults_.push_back("a message that does not parse");
    if (write_in_flight_) faults_.push_back("a write while another was in flight");
    if (finishes_ > 0) faults_.push_back("a write after the finish");
    if (parsed && data.listen_port() != ports_.size() + 1)
      faults_.push_back(fmt::format("port {} out of order", data.listen_port()));
    ports_.push_back(data.listen_port());
    write_in_flight_ = true;
    changed_.notify_all();
  }

  void finish(CallStatus status) override {
    const std::lock_guard lock(mutex_);
    if (write_in_flight_) faults_.push_back("the finish with a write in flight");
    if (status != CallStatus::cancelled()) faults_.push_back("a finish other than CANCELLED");
    ++finishes_;
    changed_.notify_all();
  }

  // The call's thread: completes each write, failed once the client is gone.
  void complete_writes(const std::shared_ptr<StatisticsCollector>& collector) {
    for (;;) {
      bool ok = true;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return write_in_flight_ || finishes_ > 0; });
        if (!write_in_flight_) return;
        write_in_flight_ = false;
        ok = !client_gone_;
      }
      collector->on_write_done(ok);
    }
  }

  void wait_for_writes(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ports_.size() >= count; });
  }
  void client_goes() {
    const std::lock_guard lock(mutex_);
    client_gone_ = true;
  }
  void wait_for_finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finishes_ > 0; });
  }

  int finishes() const {
    const std::lock_guard lock(mutex_);
    return finishes_;
  }
  std::vector<std::string> faults() const {
    const std::lock_guard lock(mutex_);
    return faults_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> ports_;
  std::vector<std::string> faults_;
  bool write_in_flight_ = false;
  bool client_gone_ = false;
  int finishes_ = 0;
};

// Real time and the runtime's workers, but every tick is due at once.
class HurriedClock final : public CollectorClock {
 public:
  explicit HurriedClock(Runtime& runtime) : runtime_(runtime) {}
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void run_soon(Task task) override { runtime_.spawn(std::move(task)); }
  std::unique_ptr<Wakeup> run_at(TimePoint, Task task) override {
    runtime_.spawn(std::move(task));
    return std::make_unique<Wakeup>();
  }

 private:
  Runtime& runtime_;
};

TEST(StatisticsStream, ConcurrentWriteCompletionsAndCancel) {
  Timeline timeline;
  LogToTimeline::installed().attach(&timeline);
  std::weak_ptr<StatisticsCollector> released;
  ThreadedSink sink;
  {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime);
    int reads = 0;  // one collection at a time
    auto collector = std::make_shared<StatisticsCollector>(
        std::make_shared<HurriedClock>(**runtime), sink, interface_name,
        [&reads]() -> orvanel_nuvrel::WireGuardApi::Result<Host> {
          Host host;
          host.listen_port = static_cast<std::uint16_t>(++reads);
          return host;
        },
        period, stream_span());
    released = collector;
    std::thread call([&sink, collector] { sink.complete_writes(collector); });
    collector->start();
    sink.wait_for_writes(200);
    sink.client_goes();
    collector->on_cancel();
    sink.wait_for_finish();
    call.join();
    // The collector learns of the cancel at its next hand-over, or at once
    // if it waits for room.
    timeline.wait_for(log_end);
    collector.reset();
    runtime->reset();
  }
  LogToTimeline::installed().attach(nullptr);

  EXPECT_EQ(sink.finishes(), 1);
  EXPECT_EQ(sink.faults(), std::vector<std::string>{});
  EXPECT_TRUE(released.expired()) << "the collector outlived its stream";
  const auto lines = timeline.lines();
  EXPECT_EQ(std::ranges::count(lines, log_channel_closed), 1) << describe(lines);
  EXPECT_EQ(std::ranges::count(lines, log_end), 1) << describe(lines);
}

}  // namespace
}  // namespace kestrune::service
