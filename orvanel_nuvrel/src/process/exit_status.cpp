/*
 * Decodes the raw wait status with the W* macros: on Linux 256 is a normal exit with code 1, shown
 * as "exit status: 1", while 9 is death by SIGKILL.
 */
#include "process/exit_status.hpp"

#include <sys/wait.h>

#include <cstring>

#include <fmt/format.h>

namespace orvanel_nuvrel::detail {

bool ExitStatus::success() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

std::string ExitStatus::display() const {
  if (WIFEXITED(status_)) return fmt::format("exit status: {}", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    const int signal_number = WTERMSIG(status_);
    // Null for a number without an abbreviation, a real-time signal for instance; the text then
    // has the number alone.
    const char* abbreviation = ::sigabbrev_np(signal_number);
    std::string text = abbreviation != nullptr ? fmt::format("signal: {} (SIG{})", signal_number, abbreviation)
                                               : fmt::format("signal: {}", signal_number);
    if (WCOREDUMP(status_)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognized wait status: {} {:#x}", status_, status_);
}

}  // namespace orvanel_nuvrel::detail
