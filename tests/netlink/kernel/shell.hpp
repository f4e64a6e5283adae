#pragma once

// Running `ip` and `wg` as independent oracles of kernel state.

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace orvanel_nuvrel::netlink::testing {

struct CommandResult {
  int status;          // exit status, -1 when the command could not run
  std::string output;  // standard output and standard error
};

inline CommandResult run(const std::string& command) {
  CommandResult result{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, read);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The lines of `text` that contain `needle`.
inline int count_lines_with(const std::string& text, const std::string& needle) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find(needle) != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace orvanel_nuvrel::netlink::testing
