#include "ctl/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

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

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace kestrune::ctl
