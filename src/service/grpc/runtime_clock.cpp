#include "service/grpc/runtime_clock.hpp"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include "service/grpc/grpc_handoff.hpp"

namespace kestrune::service {
namespace {

gpr_timespec monotonic_deadline(std::chrono::steady_clock::duration delay) {
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(millis, GPR_TIMESPAN));
}

// The alarm keeps its callback, and with it the task, until it is dropped.
class AlarmWakeup final : public CollectorClock::Wakeup {
 public:
  grpc::Alarm alarm;
};

}  // namespace

CollectorClock::TimePoint RuntimeClock::now() const { return std::chrono::steady_clock::now(); }

void RuntimeClock::run_soon(Task task) { runtime_.spawn(std::move(task)); }

std::unique_ptr<CollectorClock::Wakeup> RuntimeClock::run_at(TimePoint due, Task task) {
  auto wakeup = std::make_unique<AlarmWakeup>();
  // The callback also runs (with false) if the alarm is cancelled: the task
  // runs either way.
  wakeup->alarm.Set(monotonic_deadline(due - now()),
                    alarm_callback([&runtime = runtime_, task = std::move(task)](bool) { runtime.spawn(task); }));
  return wakeup;
}

}  // namespace kestrune::service
