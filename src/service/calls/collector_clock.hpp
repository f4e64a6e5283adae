#pragma once

// When and where the statistics collector's work runs: the monotonic clock
// that its schedule counts on, and the workers that run its ticks. The
// daemon's clock runs them on the runtime and wakes up through gRPC alarms;
// tests step a clock of their own.

#include <chrono>
#include <functional>
#include <memory>

namespace kestrune::service {

class CollectorClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Task = std::function<void()>;

  // A task set for later. It holds the task until dropped, so that whatever
  // the task keeps alive stays alive until then.
  class Wakeup {
   public:
    virtual ~Wakeup() = default;
  };

  virtual ~CollectorClock() = default;

  virtual TimePoint now() const = 0;
  // Runs `task` on a worker as soon as one is free.
  virtual void run_soon(Task task) = 0;
  // Runs `task` on a worker once `due` has come; never on the calling thread
  // before returning, so that the caller may hold a lock the task takes.
  virtual std::unique_ptr<Wakeup> run_at(TimePoint due, Task task) = 0;
};

}  // namespace kestrune::service
