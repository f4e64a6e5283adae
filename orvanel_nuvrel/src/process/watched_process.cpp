#include "process/watched_process.hpp"

#include <signal.h>

#include <utility>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/decimal.hpp"

namespace orvanel_nuvrel::detail {

using kestrune::base::parse_decimal;

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: count the
  // fields after its closing parenthesis. The start time is field 22.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  return parse_decimal<std::uint64_t>(field);
}

std::optional<WatchedProcess> WatchedProcess::attach(pid_t pid, std::uint64_t start_time) {
  if (pid <= 0) return std::nullopt;
  kestrune::base::UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) return std::nullopt;
  // Checked after the pidfd is held: had the pid been taken over before,
  // the start time tells; after, the pidfd keeps to the process it names.
  if (process_start_time(pid) != start_time) return std::nullopt;
  return WatchedProcess(pid, std::move(pidfd));
}

void WatchedProcess::kill() const { send_through_pidfd(pidfd_.get(), SIGKILL); }

}  // namespace orvanel_nuvrel::detail
