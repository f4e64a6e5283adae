#include "process/pidfd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace orvanel_nuvrel::detail {

// Through syscall(): the C library's declarations of these two lack C
// linkage in some versions.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_through_pidfd(int pidfd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

bool wait_for_pidfd(int pidfd, SteadyClock::time_point deadline) {
  while (true) {
    int timeout = -1;
    if (deadline != SteadyClock::time_point::max()) {
      const auto now = SteadyClock::now();
      const auto left = deadline <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = static_cast<int>(std::min<long long>(left, 1'000'000'000));
    }
    pollfd watched{pidfd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, timeout);
    if (ready > 0) return true;
    if (ready == 0 && timeout >= 0) return false;
    // EINTR, or an infinite wait woken without an event: look again.
  }
}

}  // namespace orvanel_nuvrel::detail
