#pragma once

// One wireguard-go process serving one interface, supervised by this
// process: started with an argument vector (never a shell), a clean
// environment and no descriptor but the standard three, watched through a
// pidfd so that a death nobody asked for is logged, and always reaped.
// The keys never reach it here: they only travel over its control socket.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "orvanel_nuvrel/error.hpp"
#include "process/supervised_process.hpp"

namespace orvanel_nuvrel::detail {

// How long a new device may take to open its control socket.
inline constexpr std::chrono::milliseconds socket_wait_timeout{5'000};
// How long a device whose link was deleted may take to exit before it is killed.
inline constexpr std::chrono::milliseconds exit_grace{3'000};

class UserspaceDevice {
 public:
  // Starts `program` (wireguard-go's path) as "wireguard-go -f {ifname}" and
  // waits until its control socket accepts a connection. On any failure the
  // child is killed and reaped before the error is returned.
  static std::expected<std::unique_ptr<UserspaceDevice>, WireGuardApiError> start(const std::string& program,
                                                                                  std::string ifname);

  UserspaceDevice(const UserspaceDevice&) = delete;
  UserspaceDevice& operator=(const UserspaceDevice&) = delete;
  // Ends the child (SIGTERM, then SIGKILL after a short wait) if it still
  // runs; no log line for that.
  ~UserspaceDevice();

  const std::string& ifname() const { return ifname_; }
  pid_t pid() const { return pid_; }
  bool exited() const;

  // The mark last written to the device, kept for removing its rules after
  // the process died with it.
  void remember_fwmark(std::uint32_t fwmark) { fwmark_.store(fwmark); }
  std::uint32_t remembered_fwmark() const { return fwmark_.load(); }

  // The exit that follows is ours (the caller is about to delete the
  // link): the watcher logs no error for it.
  void expect_exit();

  // Our own ending: the caller has deleted the link, so the child is about
  // to exit; it gets `grace` to do so and is killed after that. Returns
  // once the child is reaped.
  void stop(std::chrono::milliseconds grace);

 private:
  UserspaceDevice(std::string ifname, SupervisedProcess process);
  void watch();
  // Marks the ending as ours, sends `signal_number` (0: none) and waits
  // `grace` for the exit, then kills the child and waits for the watcher.
  void end(int signal_number, std::chrono::milliseconds grace);

  const std::string ifname_;
  const pid_t pid_;

  mutable std::mutex mutex_;
  SupervisedProcess process_;  // signalled and reaped only under `mutex_`
  std::condition_variable exit_seen_;
  bool ending_is_ours_ = false;
  bool has_exited_ = false;  // set once reaped
  std::thread watcher_;
  std::atomic<std::uint32_t> fwmark_{0};
};

}  // namespace orvanel_nuvrel::detail
