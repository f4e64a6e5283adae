#pragma once

// Turns SIGINT and SIGTERM into a callback on a thread of its own, so that
// the callback may do what a signal handler may not (cancel a gRPC call).

#include <atomic>
#include <functional>
#include <thread>

#include "base/unique_fd.hpp"

namespace kestrune::ctl {

// Blocks SIGINT and SIGTERM in the calling thread and every thread created
// after it; call it first in main, before gRPC starts its threads.
void block_termination_signals();

class SignalWatcher {
 public:
  // Runs `on_signal` once, on the watcher thread, at the first SIGINT or
  // SIGTERM. The signals must already be blocked.
  explicit SignalWatcher(std::function<void()> on_signal);
  ~SignalWatcher();  // stops and joins the thread

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  bool signalled() const { return signalled_; }

 private:
  void watch(std::function<void()> on_signal);

  base::UniqueFd signal_fd_;
  base::UniqueFd stop_fd_;
  std::atomic<bool> signalled_ = false;
  std::thread thread_;
};

}  // namespace kestrune::ctl
