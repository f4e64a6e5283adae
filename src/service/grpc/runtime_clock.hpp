#pragma once

// The statistics collectors' clock in the daemon: steady time, ticks on the
// workers it is given (the pool for device reads, as a tick reads the
// device), later ticks woken by a gRPC alarm so that no thread sleeps while
// a collector waits.

#include "service/calls/collector_clock.hpp"
#include "service/runtime.hpp"

namespace kestrune::service {

class RuntimeClock final : public CollectorClock {
 public:
  explicit RuntimeClock(Runtime& runtime) : runtime_(runtime) {}

  TimePoint now() const override;
  void run_soon(Task task) override;
  std::unique_ptr<Wakeup> run_at(TimePoint due, Task task) override;

 private:
  Runtime& runtime_;
};

}  // namespace kestrune::service
