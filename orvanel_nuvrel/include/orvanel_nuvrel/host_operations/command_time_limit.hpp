#pragma once

// How long an external command the library runs (`resolvconf`, `ip`) may
// take, from its start to its exit. Past it the command's whole process
// group is killed and the call fails with a text naming the command and the
// limit, "resolvconf did not finish within 30 s and was stopped".

#include <chrono>

namespace orvanel_nuvrel {

inline constexpr std::chrono::milliseconds command_time_limit{30'000};

}  // namespace orvanel_nuvrel
