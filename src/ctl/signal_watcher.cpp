#include "ctl/signal_watcher.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace kestrune::ctl {
namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_termination_signals() {
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int)> on_event, int watched_output) : watched_output_(watched_output) {
  const sigset_t set = termination_signals();
  signal_fd_.reset(signalfd(-1, &set, SFD_CLOEXEC));
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC));
  // Without a watcher the signals keep their default action: better killed
  // than impossible to stop.
  if (!signal_fd_ || !stop_fd_) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  thread_ = std::thread([this, callback = std::move(on_event)] { watch(callback); });
}

SignalWatcher::~SignalWatcher() {
  if (stop_fd_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_fd_.get(), &one, sizeof one);
  }
  thread_.join();
}

void SignalWatcher::watch(const std::function<void(int)>& on_event) {
  if (!signal_fd_ || !stop_fd_) return;
  // A pipe's writing end reports POLLERR once its reader is gone; no event
  // is asked for, so nothing else wakes the watcher (a negative fd is skipped).
  std::array<pollfd, 3> fds{{{.fd = signal_fd_.get(), .events = POLLIN, .revents = 0},
                             {.fd = stop_fd_.get(), .events = POLLIN, .revents = 0},
                             {.fd = watched_output_, .events = 0, .revents = 0}}};
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const int number = static_cast<int>(info.ssi_signo);
      int none = 0;
      signal_number_.compare_exchange_strong(none, number);
      on_event(number);
      continue;
    }
    if ((fds[2].revents & (POLLERR | POLLHUP)) != 0) {
      reader_gone_ = true;
      fds[2].fd = -1;  // told once
      on_event(0);
    }
  }
}

}  // namespace kestrune::ctl
