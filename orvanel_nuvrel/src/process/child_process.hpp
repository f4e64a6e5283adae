#pragma once

// An external command started by name through "PATH" on the supervisor
// (see supervised_process.hpp), with its standard input on a pipe or
// /dev/null and its output inherited or captured. The child is always
// reaped: a ChildProcess that was not waited for waits in its destructor.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "orvanel_nuvrel/error.hpp"
#include "process/exit_status.hpp"
#include "process/supervised_process.hpp"

namespace orvanel_nuvrel::detail {

using kestrune::base::UniqueFd;

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_bytes;  // raw, not checked for UTF-8
  std::string stderr_bytes;
};

enum class ChildStdin { Null, Pipe };
enum class ChildOutput { Inherit, Capture };

class ChildProcess {
 public:
  template <class T = void>
  using Result = std::expected<T, OsError>;

  // Starts `program` (looked up in "PATH") with `args` as argv[1..].
  static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                    ChildStdin stdin_mode, ChildOutput output_mode);

  // Starts the command with a null standard input, collects both output
  // streams and waits for it.
  static Result<CapturedOutput> run_captured(const std::string& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Writes everything to the child's standard input. A child that has gone
  // away yields EPIPE; the daemon never receives SIGPIPE for it.
  Result<> write_stdin(std::string_view data);
  void close_stdin() { stdin_.reset(); }

  // Closes the standard input, reads both captured streams to their end
  // and reaps the child.
  Result<CapturedOutput> wait_with_output();
  // Closes the standard input and reaps the child.
  Result<ExitStatus> wait();

 private:
  ChildProcess(SupervisedProcess process, UniqueFd stdin_fd, UniqueFd stdout_fd, UniqueFd stderr_fd)
      : process_(std::move(process)),
        stdin_(std::move(stdin_fd)),
        stdout_(std::move(stdout_fd)),
        stderr_(std::move(stderr_fd)) {}

  SupervisedProcess process_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace orvanel_nuvrel::detail
