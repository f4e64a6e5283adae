#pragma once

// WireGuardGo: the one handle on a wireguard-go serving one interface for
// this process, whichever run of the daemon started it: this run's
// (UserspaceDevice, whose child it supervises and reaps) or an earlier
// run's, adopted (AdoptedWireGuardGo, watched through its pidfd). The
// userspace backend holds both alike.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "orvanel_nuvrel/device_backend.hpp"

namespace orvanel_nuvrel::detail {

class WireGuardGo {
 public:
  virtual ~WireGuardGo() = default;

  virtual const std::string& ifname() const = 0;
  virtual pid_t pid() const = 0;
  virtual bool exited() const = 0;
  // The process as the tunnel's record keeps it; none once it is gone.
  virtual std::optional<RecordedChild> recorded() const = 0;

  // The exit that follows is ours (the caller is about to delete the
  // link): it is not reported as a crash.
  virtual void expect_exit() = 0;
  // The caller deleted the link, so the process is about to exit: it gets
  // `grace` to do so and is killed after that. Returns once it has ended.
  virtual void end(std::chrono::milliseconds grace) = 0;
  // The link went away behind this process's back: the process exits by
  // itself and is given `grace` to do so, so that its end is reported as it
  // happened (a crash as a crash), then killed if need be. Returns once it
  // has ended.
  virtual void let_go(std::chrono::milliseconds grace) = 0;

  // The mark last written to the device, kept for removing its rules after
  // the process died with it.
  void remember_fwmark(std::uint32_t fwmark) { fwmark_.store(fwmark); }
  std::uint32_t remembered_fwmark() const { return fwmark_.load(); }

 private:
  std::atomic<std::uint32_t> fwmark_{0};
};

}  // namespace orvanel_nuvrel::detail
