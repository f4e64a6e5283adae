#include "service/logging/line_queue.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kestrune::log {

// Shared with the writer thread, which may outlive the queue when the
// drain wait times out.
struct LineQueue::Shared {
  explicit Shared(std::unique_ptr<LineWriter> line_writer, std::size_t queue_capacity)
      : writer(std::move(line_writer)), capacity(queue_capacity) {}

  std::unique_ptr<LineWriter> writer;
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::condition_variable drained_signal;
  std::deque<std::optional<std::string>> queue;  // nullopt is the stop request
  bool closed = false;
  bool drained = false;
  std::atomic<std::uint64_t> dropped{0};
  std::thread thread;

  void run() {
    for (;;) {
      std::optional<std::string> next;
      {
        std::unique_lock lock(mutex);
        readable.wait(lock, [&] { return !queue.empty(); });
        next = std::move(queue.front());
        queue.pop_front();
      }
      writable.notify_one();
      if (!next) break;
      writer->write_line(*next);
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

void LineQueue::push(std::string line) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->closed && shared_->queue.size() < shared_->capacity) {
      shared_->queue.emplace_back(std::move(line));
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
  bool sent = shared.writable.wait_for(lock, send_timeout, [&] { return shared.queue.size() < shared.capacity; });
  if (!sent) {
    lock.unlock();
    std::fputs("Failed to send shutdown signal to logging worker. Error: timed out waiting on send operation\n",
               stdout);
    std::fflush(stdout);
    shared.thread.detach();
    return;
  }
  shared.queue.emplace_back(std::nullopt);
  shared.readable.notify_one();
  bool drained = shared.drained_signal.wait_for(lock, drain_timeout, [&] { return shared.drained; });
  lock.unlock();
  if (drained) {
    shared.thread.join();
  } else {
    shared.thread.detach();  // still writing; it owns what it needs
  }
}

}  // namespace kestrune::log
