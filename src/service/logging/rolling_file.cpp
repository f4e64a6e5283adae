#include "service/logging/rolling_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kestrune::service {
namespace {

std::string system_error_text(int error) { return std::system_category().message(error); }

std::expected<int, int> open_for_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// Opens the day's file; when that fails, creates the directory with its
// parents and tries once more. `which_file` names the file in the error.
std::expected<int, std::string> open_day_file(const std::filesystem::path& directory, std::chrono::sys_days day,
                                              std::string_view which_file) {
  auto path = directory / log_file_name(day);
  if (auto fd = open_for_append(path)) return *fd;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected("failed to create log directory: " + error.message());
  auto fd = open_for_append(path);
  if (!fd) return std::unexpected(fmt::format("failed to create {}: {}", which_file, system_error_text(fd.error())));
  return *fd;
}

std::chrono::sys_days utc_day(TimePoint time) { return std::chrono::floor<std::chrono::days>(time); }

}  // namespace

std::string log_file_name(std::chrono::sys_days day) { return "orvanel-service.log." + format_date(day); }

std::expected<std::unique_ptr<RollingFileWriter>, std::string> RollingFileWriter::open(std::filesystem::path directory,
                                                                                        Clock clock) {
  // An empty directory is a relative one like any other: the working directory.
  if (directory.empty()) directory = ".";
  auto day = utc_day(clock());
  auto fd = open_day_file(directory, day, "initial log file");
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<RollingFileWriter>(new RollingFileWriter(std::move(directory), std::move(clock), *fd, day));
}

RollingFileWriter::RollingFileWriter(std::filesystem::path directory, Clock clock, int fd, std::chrono::sys_days day)
    : directory_(std::move(directory)), clock_(std::move(clock)), fd_(fd), next_rollover_(day + std::chrono::days{1}) {}

RollingFileWriter::~RollingFileWriter() { ::close(fd_); }

// A failed switch leaves the rollover due, so the next lines try again.
void RollingFileWriter::roll_over_when_due() {
  const auto now = clock_();
  if (now < next_rollover_) return;
  const auto day = utc_day(now);
  auto fd = open_day_file(directory_, day, "log file at rollover to " + format_date(day));
  if (!fd) {
    std::fputs(fmt::format("Couldn't create writer for logs: {}\n", fd.error()).c_str(), stderr);
    return;
  }
  ::close(fd_);
  fd_ = *fd;
  next_rollover_ = day + std::chrono::days{1};
}

void RollingFileWriter::write_lines(std::string_view lines) {
  roll_over_when_due();
  while (!lines.empty()) {
    ssize_t written = ::write(fd_, lines.data(), lines.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // these lines are lost; logging goes on
    lines.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace kestrune::service
