#pragma once

// Ctrl-C and SIGTERM for a whole command. A signal cancels the daemon call
// in flight, whose caller then reports the interruption. Outside a call
// (resolving an endpoint, reading a file) the process ends at once, unless
// the command holds on to finish an undo it has begun: then the signal is
// only noted and the next call is refused. A pipe reader that goes away
// counts as an interruption whose status is 0.

#include <mutex>

#include <grpcpp/client_context.h>

#include "ctl/signal_watcher.hpp"

namespace kestrune::ctl {

class Interrupt {
 public:
  // `watched_output`: a pipe whose reader going away stops the command (-1: none).
  explicit Interrupt(int watched_output = -1);

  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // From now on a signal outside a call no longer ends the process.
  void hold();

  // The undo of what an interrupted command began is about to run: its
  // calls go through, and only a further signal cancels them.
  void begin_undo();

  // Whether a signal came, or the output's reader went away.
  bool interrupted() const;
  bool reader_gone() const { return watcher_.reader_gone(); }
  // 128 + the first signal's number (130 for SIGINT, 143 for SIGTERM), 0
  // when only the output's reader went away.
  int exit_status() const;

  // While a Call lives, a signal cancels its context. A call that begins
  // after the interruption is cancelled before it is sent.
  class Call {
   public:
    Call(Interrupt& interrupt, grpc::ClientContext& context);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    Interrupt& interrupt_;
  };

 private:
  void on_event(int signal_number);

  mutable std::mutex mutex_;
  grpc::ClientContext* call_ = nullptr;
  bool held_ = false;
  bool interrupted_ = false;
  bool pending_ = false;   // a signal that the next call must not outlive
  SignalWatcher watcher_;  // last: its thread uses the members above
};

}  // namespace kestrune::ctl
