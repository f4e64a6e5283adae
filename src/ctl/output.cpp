/*
 * Writes to the descriptor directly, bypassing stdio, so that each failure is seen at once and
 * sorted into a result that exit_status_after maps to an exit status.
 */
#include "ctl/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "ctl/exit_status.hpp"

namespace kestrune::ctl {

WriteResult write_output(std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EPIPE) return WriteResult::ReaderGone;
    if (written < 0) {
      const auto message = fmt::format("kestrunectl: cannot write the output: {}\n", base::os_error_message(errno));
      std::fputs(message.c_str(), stderr);
      return WriteResult::Failed;
    }
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return WriteResult::Written;
}

int exit_status_after(WriteResult result) { return result == WriteResult::Failed ? exit_failure : exit_success; }

bool output_is_pipe() {
  struct stat status {};
  // A failing fstat counts as no pipe.
  return ::fstat(STDOUT_FILENO, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

}  // namespace kestrune::ctl
