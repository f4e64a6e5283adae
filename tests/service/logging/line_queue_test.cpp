/*
 * Tests the queue that hands log lines to a writer thread, by holding that thread inside its
 * writer. GatedWriter and the test share a Gate: while it is closed the writer stays stuck on one
 * line, so the test knows exactly how many places in the queue are taken. A test that closes the
 * gate opens it again before it ends, so that the writer thread can finish.
 */
#include "service/logging/line_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune::service {
namespace {

// Records lines; while closed, the writer thread blocks inside write_lines.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  // Tells the test that the writer has taken its line and is held at the gate.
  bool writer_waiting = false;
  std::vector<std::string> lines;
  int writes = 0;
};

class GatedWriter final : public LineWriter {
 public:
  explicit GatedWriter(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void write_lines(std::string_view lines) override {
    std::unique_lock lock(gate_->mutex);
    // Announced before the wait, as `block_writer_on` sleeps until it sees this.
    gate_->writer_waiting = !gate_->open;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->open; });
    ++gate_->writes;
    // One call may bring many lines, so they are split here and counted as a single write.
    for (std::size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
      gate_->lines.emplace_back(lines.substr(0, end));
    }
    EXPECT_TRUE(lines.empty()) << "a partial line reached the writer";
  }

 private:
  // Shared ownership keeps the gate alive for a writer thread that outlives the test after `stop`
  // has given up.
  std::shared_ptr<Gate> gate_;
};

struct LineQueueFixture : ::testing::Test {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  std::unique_ptr<LineQueue> start() {
    auto queue = LineQueue::start(std::make_unique<GatedWriter>(gate));
    EXPECT_TRUE(queue.has_value());
    return std::move(*queue);
  }

  // Closes the gate and waits until the writer is stuck on `line`.
  void block_writer_on(LineQueue& queue, std::string line) {
    // The gate must be closed before the push, or the writer could run straight through. The mutex
    // is released for the push and taken again to wait, which leaves the writer free to enter.
    std::unique_lock lock(gate->mutex);
    gate->open = false;
    lock.unlock();
    queue.push(line + "\n");
    lock.lock();
    gate->changed.wait(lock, [&] { return gate->writer_waiting; });
  }

  void open_gate() {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
};

TEST_F(LineQueueFixture, StopWritesEverythingQueuedBeforeIt) {
  auto queue = start();
  for (int i = 0; i < 50000; ++i) queue->push(std::to_string(i) + "\n");
  queue->stop();
  ASSERT_EQ(gate->lines.size(), 50000u);
  EXPECT_EQ(gate->lines.front(), "0");
  EXPECT_EQ(gate->lines.back(), "49999");
  EXPECT_EQ(queue->dropped(), 0u);
  // A burst reaches the file in batches, not one write per line.
  EXPECT_LT(gate->writes, 50000);
}

TEST_F(LineQueueFixture, AFullQueueDropsAndCountsInsteadOfBlocking) {
  auto queue = start();
  block_writer_on(*queue, "stuck");
  // With the writer stuck, a blocking push would never return here.
  for (std::size_t i = 0; i < LineQueue::default_capacity + 10; ++i) queue->push(std::to_string(i) + "\n");
  // The stuck line has already left the queue, so all its places were free and exactly the last
  // ten pushes found none.
  EXPECT_EQ(queue->dropped(), 10u);
  open_gate();
  queue->stop();
  // The stuck line plus a full queue; the newest lines were dropped, not the oldest.
  ASSERT_EQ(gate->lines.size(), LineQueue::default_capacity + 1);
  EXPECT_EQ(gate->lines.back(), std::to_string(LineQueue::default_capacity - 1));
  queue->push("after the stop\n");
  // A push after the stop is counted as dropped too, which makes 11.
  EXPECT_EQ(queue->dropped(), 11u);
}

TEST_F(LineQueueFixture, StopGivesUpWhenTheStopRequestCannotBeQueued) {
  // With room for two, `a` and `b` fill the queue behind the stuck line and leave no place for the
  // stop request.
  auto started = LineQueue::start(std::make_unique<GatedWriter>(gate), 2);
  ASSERT_TRUE(started.has_value());
  auto& queue = **started;
  block_writer_on(queue, "stuck");
  queue.push("a\n");
  queue.push("b\n");
  ::testing::internal::CaptureStdout();
  queue.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Failed to send shutdown signal to logging worker. Error: timed out waiting on send operation\n");
  open_gate();  // lets the detached writer carry on
}

TEST_F(LineQueueFixture, StopReturnsWhenTheWriterDoesNotDrainInTime) {
  auto queue = start();
  block_writer_on(*queue, "stuck");
  queue->push("queued\n");
  // The queue has room for the stop request here, so it is the wait for the writer that runs out.
  // The short limits keep the test quick.
  queue->stop(std::chrono::milliseconds(100), std::chrono::milliseconds(50));
  // Returning at all is the point; the writer is still stuck.
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_TRUE(gate->lines.empty());
  }
  open_gate();
}

}  // namespace
}  // namespace kestrune::service
