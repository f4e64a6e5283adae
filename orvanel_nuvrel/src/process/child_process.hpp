#pragma once

// An external command started by name through "PATH" on the supervisor
// (see supervised_process.hpp), with its standard input on a pipe or
// /dev/null and its output inherited or captured. It has a time limit from
// its start: feeding it or waiting for it past that kills its whole process
// group. The child is always reaped: a ChildProcess that was not waited for
// waits in its destructor (up to the same limit).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "orvanel_nuvrel/host_operations/command_time_limit.hpp"
#include "orvanel_nuvrel/model/error.hpp"
#include "process/exit_status.hpp"
#include "process/supervised_process.hpp"

namespace orvanel_nuvrel::detail {

using kestrune::base::UniqueFd;

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_bytes;  // raw, not checked for UTF-8
  std::string stderr_bytes;
};

// Why a command was not run to its end: the system refused a step, or the
// command outlived its time limit and its process group was killed.
struct ChildFailure {
  ChildFailure(OsError error) : code(error.code) {}  // NOLINT(google-explicit-constructor)
  static ChildFailure time_limit_passed(std::chrono::milliseconds limit);

  int code = 0;  // the error number; ETIMEDOUT for a passed time limit
  std::optional<std::chrono::milliseconds> exceeded_limit;

  bool timed_out() const { return exceeded_limit.has_value(); }
  OsError os_error() const { return OsError{code}; }
  // "resolvconf did not finish within 30 s and was stopped", or the system
  // error's text.
  std::string describe(std::string_view program) const;
  std::string display() const { return describe("the command"); }
};

// "30 s", or "250 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit);

// The library's error for a command that could not be run: the time limit
// named in CommandExecutionFailed's text, any other failure as the system
// error alone.
WireGuardApiError command_failure(std::string_view program, const ChildFailure& failure);

enum class ChildStdin { Null, Pipe };
enum class ChildOutput { Inherit, Capture };

class ChildProcess {
 public:
  template <class T = void>
  using Result = std::expected<T, OsError>;
  template <class T = void>
  using Outcome = std::expected<T, ChildFailure>;

  // Starts `program` (looked up in "PATH") with `args` as argv[1..]; it has
  // `time_limit` from now.
  static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                    ChildStdin stdin_mode, ChildOutput output_mode,
                                    std::chrono::milliseconds time_limit = command_time_limit);

  // Starts the command with a null standard input, collects both output
  // streams and waits for it.
  static Outcome<CapturedOutput> run_captured(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds time_limit = command_time_limit);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Writes everything to the child's standard input. A child that has gone
  // away yields EPIPE; the daemon never receives SIGPIPE for it.
  Outcome<> write_stdin(std::string_view data);
  void close_stdin() { stdin_.reset(); }

  // Closes the standard input, reads both captured streams until the child
  // itself exits, takes what they hold then without waiting, and reaps the
  // child. Its exit is its end: what is left of its group is killed, and a
  // grandchild that left the group and holds the pipes open cannot hold the
  // caller.
  Outcome<CapturedOutput> wait_with_output();
  // Closes the standard input and reaps the child.
  Outcome<ExitStatus> wait();

 private:
  ChildProcess(SupervisedProcess process, UniqueFd stdin_fd, UniqueFd stdout_fd, UniqueFd stderr_fd,
               std::chrono::milliseconds time_limit)
      : process_(std::move(process)),
        stdin_(std::move(stdin_fd)),
        stdout_(std::move(stdout_fd)),
        stderr_(std::move(stderr_fd)),
        time_limit_(time_limit),
        deadline_(SteadyClock::now() + time_limit) {}

  // Kills the group and reaps the child: the time limit has passed.
  ChildFailure stop_at_time_limit();

  SupervisedProcess process_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::chrono::milliseconds time_limit_;
  SteadyClock::time_point deadline_;
};

}  // namespace orvanel_nuvrel::detail
