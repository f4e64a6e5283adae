#include "service/logging/line_queue.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kestrune::service {
namespace {

// How long the writer lets a burst gather once woken: the lines of a burst
// then cost the file one write and the emitters almost no wake-ups.
constexpr auto gathering_window = std::chrono::milliseconds(1);

// A buffer larger than this after a burst is let go rather than kept.
constexpr std::size_t retained_buffer_capacity = 64 * 1024;

}  // namespace

// Shared with the writer thread, which may outlive the queue when the
// drain wait times out.
struct LineQueue::Shared {
  explicit Shared(std::unique_ptr<LineWriter> line_writer, std::size_t queue_capacity)
      : writer(std::move(line_writer)), capacity(queue_capacity) {}

  std::unique_ptr<LineWriter> writer;
  const std::size_t capacity;  // in lines
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::condition_variable drained_signal;
  std::string queued;  // whole lines, back to back
  std::size_t queued_lines = 0;
  bool stop_queued = false;  // always behind every queued line
  bool closed = false;
  bool drained = false;
  std::atomic<std::uint64_t> dropped{0};
  std::thread thread;

  // Takes everything queued at once and hands it to the writer in one go.
  void run() {
    std::string batch;
    for (bool stop = false; !stop;) {
      {
        std::unique_lock lock(mutex);
        readable.wait(lock, [&] { return !queued.empty() || stop_queued; });
      }
      std::this_thread::sleep_for(gathering_window);
      {
        std::lock_guard lock(mutex);
        batch.swap(queued);  // the queue gets the emptied buffer of the last batch
        queued_lines = 0;
        stop = stop_queued;
      }
      writable.notify_all();
      if (!batch.empty()) writer->write_lines(batch);
      batch.clear();
      if (batch.capacity() > retained_buffer_capacity) batch = {};
    }
    std::lock_guard lock(mutex);
    drained = true;
    drained_signal.notify_all();
  }
};

std::expected<std::unique_ptr<LineQueue>, std::string> LineQueue::start(std::unique_ptr<LineWriter> writer,
                                                                        std::size_t capacity) {
  auto shared = std::make_shared<Shared>(std::move(writer), capacity);
  try {
    shared->thread = std::thread([shared] { shared->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("failed to spawn log writer thread: {}", error.what()));
  }
  pthread_setname_np(shared->thread.native_handle(), "log-writer");
  return std::unique_ptr<LineQueue>(new LineQueue(std::move(shared)));
}

LineQueue::LineQueue(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

LineQueue::~LineQueue() { stop(); }

void LineQueue::push(std::string_view line) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->closed && shared_->queued_lines < shared_->capacity) {
      shared_->queued.append(line);
      ++shared_->queued_lines;
      shared_->readable.notify_one();
      return;
    }
  }
  shared_->dropped.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t LineQueue::dropped() const { return shared_->dropped.load(std::memory_order_relaxed); }

void LineQueue::stop(std::chrono::milliseconds send_timeout, std::chrono::milliseconds drain_timeout) {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  if (shared.closed) return;
  shared.closed = true;
  bool sent = shared.writable.wait_for(lock, send_timeout, [&] { return shared.queued_lines < shared.capacity; });
  if (!sent) {
    lock.unlock();
    std::fputs("Failed to send shutdown signal to logging worker. Error: timed out waiting on send operation\n",
               stdout);
    std::fflush(stdout);
    shared.thread.detach();
    return;
  }
  shared.stop_queued = true;
  shared.readable.notify_one();
  bool drained = shared.drained_signal.wait_for(lock, drain_timeout, [&] { return shared.drained; });
  lock.unlock();
  if (drained) {
    shared.thread.join();
  } else {
    shared.thread.detach();  // still writing; it owns what it needs
  }
}

}  // namespace kestrune::service
