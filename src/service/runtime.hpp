#pragma once

// A pool of worker threads that grows with its work. The daemon has one
// that serves calls, up to one worker per processor, so that gRPC's own
// threads never block, and two of its own for blocking host work
// (host_work.hpp), so that a slow program or a stopped device never holds
// the call workers. A pool may bound its queue.
//
// A pool keeps one worker for its whole life and starts more, up to its
// limit, only while tasks wait for one; a worker beyond the first that has
// had nothing to do for `idle_linger` ends. An idle daemon so holds one
// thread per pool, not the threads its busiest moment needed.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace kestrune::service {

class Runtime {
 public:
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  static constexpr std::chrono::milliseconds default_idle_linger{30'000};

  // Fails with the cause when the first worker thread cannot be started.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(
      std::size_t max_workers = 0 /* one per processor, at least two */, std::size_t queue_limit = unbounded,
      std::chrono::milliseconds idle_linger = default_idle_linger);

  // Runs `task` on a worker thread, in submission order per free worker,
  // whatever the queue holds.
  void spawn(std::function<void()> task);
  // The same, unless `queue_limit` tasks wait for a worker already: then
  // the task is dropped and the answer is false.
  bool try_spawn(std::function<void()> task);
  std::size_t queue_limit() const;

  // Stops taking tasks, lets running and accepted ones finish and joins
  // the workers.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  struct State;
  explicit Runtime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::service
