#pragma once

// Running `ip` and `wg` as independent oracles of kernel state.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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

// Refuses to run anywhere but in a fresh network namespace (only `lo`), as
// `unshare -n` and the VM bed provide, so no host's own links, routes or
// rules are ever touched.
class FreshNamespaceGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string links = run("ip -o link show").output;
    if (count_lines_with(links, ": ") != 1 || links.find(": lo:") == std::string::npos) {
      std::cerr << "these tests must run in a fresh network namespace; links here:\n" << links;
      std::exit(EXIT_FAILURE);
    }
  }
};

}  // namespace orvanel_nuvrel::netlink::testing
