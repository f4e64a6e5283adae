#pragma once

// The one way this library runs another program. A child is started from an
// argument vector (never through a shell) with only its three standard
// descriptors, default signal state and a process group of its own; it is
// watched through a pidfd, so that signals and waits can never reach a
// process that later took over its pid, and it is always reaped: ending it
// ends what is left of its group as well, and a SupervisedProcess dropped
// unreaped kills its group and reaps it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "process/exit_status.hpp"
#include "process/pidfd.hpp"

namespace orvanel_nuvrel::detail {

using kestrune::base::UniqueFd;

// What one of the child's descriptors 0, 1 and 2 is.
struct StandardStream {
  enum class Kind { Inherited, Null, Descriptor };
  Kind kind = Kind::Inherited;
  int fd = -1;  // Descriptor only: duplicated onto the standard one; must be above 2

  static StandardStream inherited() { return {}; }
  static StandardStream null() { return {Kind::Null, -1}; }
  static StandardStream from(int descriptor) { return {Kind::Descriptor, descriptor}; }
};

struct SpawnPlan {
  std::string program;                                  // a path, or with `search_path` a name looked up in "PATH"
  bool search_path = false;                             // glibc reports a failed look-up or exec as the spawn's error
  std::vector<std::string> arguments;                   // the whole argument vector, the name the child sees first
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; none: this process's own
  StandardStream input = StandardStream::null();
  StandardStream output = StandardStream::inherited();
  StandardStream error = StandardStream::inherited();
};

// A pipe whose two ends are close-on-exec and above the standard
// descriptors, so that the child's dup2 onto 0, 1 and 2 can never clobber
// another pipe end: {read end, write end}.
std::expected<std::pair<UniqueFd, UniqueFd>, OsError> make_child_pipe();

class SupervisedProcess {
 public:
  static std::expected<SupervisedProcess, OsError> spawn(const SpawnPlan& plan);

  SupervisedProcess(SupervisedProcess&& other) noexcept;
  SupervisedProcess& operator=(SupervisedProcess&&) = delete;
  SupervisedProcess(const SupervisedProcess&) = delete;
  SupervisedProcess& operator=(const SupervisedProcess&) = delete;
  ~SupervisedProcess();

  pid_t pid() const { return pid_; }  // -1 once reaped
  // Readable once the child has exited, for callers that wait on it
  // together with other descriptors; -1 once reaped.
  int pidfd() const { return pidfd_.get(); }

  // True once the child has exited (it is not reaped here), false when
  // `deadline` came first.
  bool wait_for_exit(SteadyClock::time_point deadline) const;
  bool has_exited() const { return wait_for_exit(SteadyClock::time_point::min()); }

  // Sends `signal_number` to the child alone; nothing once it is reaped.
  void signal(int signal_number) const;
  // SIGKILL to the child and to every process left in its group.
  void kill_group() const;

  // Waits for the child's exit, kills whatever is left of its group (a
  // wrapper's forgotten grandchild) and reaps it.
  std::expected<ExitStatus, OsError> reap();

 private:
  SupervisedProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

}  // namespace orvanel_nuvrel::detail
