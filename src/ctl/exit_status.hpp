#pragma once

// kestrunectl's exit statuses, as wg(8) has them.

namespace kestrune::ctl {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;  // the daemon refused, a file is wrong, the daemon is unreachable
inline constexpr int exit_usage = 2;    // the command line is wrong

}  // namespace kestrune::ctl
