#pragma once

// One wireguard-go process serving one interface, supervised by this
// process: started with an argument vector (never a shell), a clean
// environment and no descriptor but the standard three (its output goes to
// a file beside its control socket that outlives us, whose last lines are
// kept while we follow it), watched through a pidfd so that a
// death nobody asked for is logged with those lines, and always reaped.
// The keys never reach it here: they only travel over its control socket,
// and only once that socket is known to be the child's.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orvanel_nuvrel/model/error.hpp"
#include "process/output_tail.hpp"
#include "process/supervised_process.hpp"
#include "userspace/followed_output.hpp"
#include "userspace/wireguard_go.hpp"

namespace orvanel_nuvrel::detail {

// How long a new device may take to open its control socket.
inline constexpr std::chrono::milliseconds socket_wait_timeout{5'000};
// How long a device whose link was deleted may take to exit before it is killed.
inline constexpr std::chrono::milliseconds exit_grace{3'000};
// How much of a device's own output is kept for the report of its end.
inline constexpr std::size_t kept_output_lines = 20;
inline constexpr std::size_t kept_output_bytes = 4096;

class UserspaceDevice final : public WireGuardGo {
 public:
  // Starts `program` (wireguard-go's path) as "wireguard-go -f {ifname}" and
  // waits until its control socket accepts a connection, checking that the
  // socket is the child's: owned by this user in the directory only this
  // user can enter, its listener the child's pid. On any failure the child
  // is killed and reaped before the error is returned; an early exit is
  // reported with the child's last output.
  static std::expected<std::unique_ptr<UserspaceDevice>, WireGuardApiError> start(const std::string& program,
                                                                                  std::string ifname);

  UserspaceDevice(const UserspaceDevice&) = delete;
  UserspaceDevice& operator=(const UserspaceDevice&) = delete;
  // Ends the child (SIGTERM, then SIGKILL after a short wait) if it still
  // runs; no log line for that.
  ~UserspaceDevice() override;

  const std::string& ifname() const override { return ifname_; }
  pid_t pid() const override { return pid_; }
  bool exited() const override;
  std::optional<RecordedChild> recorded() const override;

  // The watcher logs no error for the exit that follows.
  void expect_exit() override;
  void end(std::chrono::milliseconds grace) override { stop(grace); }
  void let_go(std::chrono::milliseconds grace) override {
    wait_for_exit(grace);
    stop(grace);
  }

  // True once the child has exited and was reaped, waiting up to `wait`.
  bool wait_for_exit(std::chrono::milliseconds wait);

  // Our own ending: the caller has deleted the link, so the child is about
  // to exit; it gets `grace` to do so and is killed after that. Returns
  // once the child is reaped.
  void stop(std::chrono::milliseconds grace);

 private:
  UserspaceDevice(std::string ifname, SupervisedProcess process, FollowedOutput output);
  void watch();
  void read_output();
  // Until it is called, an exit is the starter's to report, not the
  // watcher's. False when the child has exited already.
  bool mark_started();
  // "(exit status: 1)", then the child's last output when it wrote any:
  // "(exit status: 1); its last output: \"too many open files\"".
  std::string ending_description() const;
  // Marks the ending as ours, sends `signal_number` (0: none) and waits
  // `grace` for the exit, then kills the child and waits for the watcher.
  void end_with(int signal_number, std::chrono::milliseconds grace);

  const std::string ifname_;
  const pid_t pid_;

  mutable std::mutex mutex_;
  SupervisedProcess process_;  // signalled and reaped only under `mutex_`
  FollowedOutput output_;      // the child's output file; the watcher's alone
  std::condition_variable exit_seen_;
  bool ending_is_ours_ = true;  // until the start is over
  bool has_exited_ = false;     // set once reaped
  std::string ending_;          // how it ended, once reaped
  OutputTail output_tail_{kept_output_lines, kept_output_bytes};
  std::thread watcher_;
};

}  // namespace orvanel_nuvrel::detail
