#include "process/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

namespace orvanel_nuvrel::detail {
namespace {

// Far above any command line this library starts; a longer one is not ours.
constexpr std::size_t max_command_line = 64 * 1024;

}  // namespace

std::optional<std::vector<std::string>> process_command_line(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = fmt::format("/proc/{}/cmdline", pid);
  const kestrune::base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > max_command_line) return std::nullopt;
  }
  // A kernel thread, or a process that is exiting, shows nothing.
  if (text.empty()) return std::nullopt;
  // Arguments, each ended by a NUL.
  if (text.back() == '\0') text.pop_back();
  std::vector<std::string> arguments;
  std::string_view rest = text;
  while (true) {
    const auto end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

bool command_line_runs(const std::vector<std::string>& arguments, std::string_view program, std::string_view last) {
  if (arguments.size() < 2) return false;
  const std::string_view first = arguments.front();
  const bool named = first == program || (first.ends_with(program) && first[first.size() - program.size() - 1] == '/');
  return named && arguments.back() == last;
}

}  // namespace orvanel_nuvrel::detail
