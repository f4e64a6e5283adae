#pragma once

// The daemon's runtime: a fixed pool of worker threads (one per processor)
// that runs blocking host work, so that gRPC's own threads never block.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kestrune::service {

class Runtime {
 public:
  // Fails with the cause when a worker thread cannot be started.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(std::size_t workers = 0 /* one per processor */);

  // Runs `task` on a worker thread, in submission order per free worker.
  void spawn(std::function<void()> task);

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
