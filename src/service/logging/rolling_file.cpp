/*
 * Appends log lines to a file named after the current UTC day. open() creates the first writer and
 * the constructor records the following midnight; from then on each write_lines() call reads the
 * clock, switches files once that midnight is reached, and writes straight to the descriptor. The
 * first open and the later switches share one helper, so a log directory removed while the daemon
 * runs is created again at the next switch. Nothing here locks, so calls on one writer must not
 * overlap.
 */
#include "service/logging/rolling_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace kestrune::service {
namespace {

using base::UniqueFd;

std::expected<UniqueFd, int> open_for_append(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end, so a restart on the same day continues the file
  // instead of overwriting its start.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(errno);
  return file;
}

// Opens the day's file; when that fails, creates the directory with its
// parents and tries once more. `which_file` names the file in the error.
std::expected<UniqueFd, std::string> open_day_file(const std::filesystem::path& directory, std::chrono::sys_days day,
                                                   std::string_view which_file) {
  auto path = directory / log_file_name(day);
  if (auto file = open_for_append(path)) return std::move(*file);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected("failed to create log directory: " + error.message());
  auto file = open_for_append(path);
  if (!file) {
    return std::unexpected(fmt::format("failed to create {}: {}", which_file, base::os_error_message(file.error())));
  }
  return std::move(*file);
}

// floor rounds towards the past, so 23:59:59.9 still belongs to the day that is ending.
std::chrono::sys_days utc_day(TimePoint time) { return std::chrono::floor<std::chrono::days>(time); }

}  // namespace

std::string log_file_name(std::chrono::sys_days day) { return "orvanel-service.log." + format_date(day); }

std::expected<std::unique_ptr<RollingFileWriter>, std::string> RollingFileWriter::open(std::filesystem::path directory,
                                                                                       Clock clock) {
  // An empty directory is a relative one like any other: the working directory.
  if (directory.empty()) directory = ".";
  auto day = utc_day(clock());
  auto file = open_day_file(directory, day, "initial log file");
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<RollingFileWriter>(
      new RollingFileWriter(std::move(directory), std::move(clock), std::move(*file), day));
}

RollingFileWriter::RollingFileWriter(std::filesystem::path directory, Clock clock, UniqueFd file,
                                     std::chrono::sys_days day)
    : directory_(std::move(directory)),
      clock_(std::move(clock)),
      file_(std::move(file)),
      next_rollover_(day + std::chrono::days{1}) {}

// A failed switch leaves the rollover due, so the next lines try again.
void RollingFileWriter::roll_over_when_due() {
  const auto now = clock_();
  if (now < next_rollover_) return;
  // The day comes from the clock, not from next_rollover_: with a rollover due on 2 May and the
  // next line on 5 May, one switch opens the file of 5 May and sets 6 May.
  const auto day = utc_day(now);
  auto file = open_day_file(directory_, day, "log file at rollover to " + format_date(day));
  if (!file) {
    std::fputs(fmt::format("Couldn't create writer for logs: {}\n", file.error()).c_str(), stderr);
    return;
  }
  // The old descriptor is replaced only once the new file is open, so after a failed switch the
  // lines still go to the previous day's file.
  file_ = std::move(*file);
  next_rollover_ = day + std::chrono::days{1};
}

void RollingFileWriter::write_lines(std::string_view lines) {
  roll_over_when_due();
  while (!lines.empty()) {
    // write() may take only part of the text; the loop drops what was taken and offers the rest.
    ssize_t written = ::write(file_.get(), lines.data(), lines.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // these lines are lost; logging goes on
    lines.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace kestrune::service
