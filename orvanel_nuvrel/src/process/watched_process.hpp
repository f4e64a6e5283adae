#pragma once

// A process this program did not start (a wireguard-go of an earlier run of
// the daemon): it cannot be waited for, only watched. Its pidfd is opened
// and then the start time checked, so that from then on no signal or wait
// can reach a later process that took over the pid.

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "base/unique_fd.hpp"
#include "process/pidfd.hpp"

namespace orvanel_nuvrel::detail {

// The start time of the running process `pid`, if there is one.
std::optional<std::uint64_t> process_start_time(pid_t pid);

class WatchedProcess {
 public:
  // The running process `pid` that started at `start_time` (clock ticks
  // after boot, as /proc/PID/stat gives it); none if it is gone.
  static std::optional<WatchedProcess> attach(pid_t pid, std::uint64_t start_time);

  bool wait_for_exit(SteadyClock::time_point deadline) const { return wait_for_pidfd(pidfd_.get(), deadline); }
  bool has_exited() const { return wait_for_exit(SteadyClock::time_point::min()); }
  void kill() const;
  pid_t pid() const { return pid_; }

 private:
  WatchedProcess(pid_t pid, kestrune::base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  kestrune::base::UniqueFd pidfd_;
};

}  // namespace orvanel_nuvrel::detail
