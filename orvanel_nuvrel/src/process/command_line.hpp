#pragma once

// The command line of a running process, as the kernel shows it in
// /proc/PID/cmdline: what tells a recorded child from any other process
// that its pid and start time could have been copied from.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel_nuvrel::detail {

// The arguments of process `pid`, argv[0] first; none if it is gone, is a
// kernel thread or shows more than a command line should hold.
std::optional<std::vector<std::string>> process_command_line(pid_t pid);

// True when `arguments` start a program named `program` (argv[0] that name
// or a path ending in "/" and that name) and end with `last`.
bool command_line_runs(const std::vector<std::string>& arguments, std::string_view program, std::string_view last);

}  // namespace orvanel_nuvrel::detail
