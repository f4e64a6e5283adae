#pragma once

// A wireguard-go of an earlier run of the daemon, taken over: this process
// did not start it, so it cannot be waited for or reaped, only watched
// through its pidfd (which no later process under the same pid can be
// reached through) and killed.

#include <string>

#include "process/watched_process.hpp"
#include "userspace/wireguard_go.hpp"

namespace orvanel_nuvrel::detail {

class AdoptedWireGuardGo final : public WireGuardGo {
 public:
  AdoptedWireGuardGo(std::string ifname, RecordedChild child, WatchedProcess process)
      : ifname_(std::move(ifname)), child_(child), process_(std::move(process)) {}

  const std::string& ifname() const override { return ifname_; }
  pid_t pid() const override { return process_.pid(); }
  bool exited() const override { return process_.has_exited(); }
  std::optional<RecordedChild> recorded() const override { return child_; }
  // Nothing watches its exit to report it.
  void expect_exit() override {}
  void end(std::chrono::milliseconds grace) override { let_go(grace); }
  // Its output file goes with it, as a device of this run's does.
  void let_go(std::chrono::milliseconds grace) override;

 private:
  const std::string ifname_;
  const RecordedChild child_;
  WatchedProcess process_;
};

}  // namespace orvanel_nuvrel::detail
