#pragma once

// The pidfd calls both ways of holding a process share: its own child, and
// a process of an earlier run that is watched without being its parent.

#include <sys/types.h>

#include <chrono>

namespace orvanel_nuvrel::detail {

using SteadyClock = std::chrono::steady_clock;

// A new pidfd for `pid`, or -1 with errno set (ESRCH: no such process).
int open_pidfd(pid_t pid);
// 0, or -1 with errno set; a process that has exited is not signalled.
int send_through_pidfd(int pidfd, int signal_number);
// True once the process has exited, false when `deadline` came first
// (time_point::max(): no deadline; time_point::min(): just look).
bool wait_for_pidfd(int pidfd, SteadyClock::time_point deadline);

}  // namespace orvanel_nuvrel::detail
