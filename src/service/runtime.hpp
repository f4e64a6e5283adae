#pragma once

// A fixed pool of worker threads. The daemon has one per processor that
// serves calls, so that gRPC's own threads never block, and two of its own
// for blocking host work (host_work.hpp), so that a slow program or a
// stopped device never holds the call workers. A pool may bound its queue.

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

  // Fails with the cause when a worker thread cannot be started.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(std::size_t workers = 0 /* one per processor */,
                                                                    std::size_t queue_limit = unbounded);

  // Runs `task` on a worker thread, in submission order per free worker,
  // whatever the queue holds.
  void spawn(std::function<void()> task);
  // The same, unless `queue_limit` tasks wait for a worker already: then
  // the task is dropped and the answer is false.
  bool try_spawn(std::function<void()> task);
  std::size_t queue_limit() const;

  // Stops taking tasks, lets running ones finish and joins the workers.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  struct State;
  explicit Runtime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::service
