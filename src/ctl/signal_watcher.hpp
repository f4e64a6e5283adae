#pragma once

// Turns SIGINT and SIGTERM into a callback on a thread of its own, so that
// the callback may do what a signal handler may not (cancel a gRPC call).
// It may also watch a pipe it writes to: when the pipe's reader goes away
// (`show | head`), a command that waits for the daemon stops at once
// instead of at its next write.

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
  // Runs `on_event` on the watcher thread with the signal's number at every
  // SIGINT or SIGTERM (a second one may have to stop an undo the first one
  // began), and once with 0 when the reader of the pipe `watched_output`
  // (-1: none) closes it. The signals must already be blocked.
  explicit SignalWatcher(std::function<void(int signal_number)> on_event, int watched_output = -1);
  ~SignalWatcher();  // stops and joins the thread

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  bool signalled() const { return signal_number_ != 0; }
  // The first signal's number, 0 before any.
  int signal_number() const { return signal_number_; }
  bool reader_gone() const { return reader_gone_; }

 private:
  void watch(const std::function<void(int)>& on_event);

  base::UniqueFd signal_fd_;
  base::UniqueFd stop_fd_;
  int watched_output_ = -1;
  std::atomic<int> signal_number_ = 0;
  std::atomic<bool> reader_gone_ = false;
  std::thread thread_;
};

}  // namespace kestrune::ctl
