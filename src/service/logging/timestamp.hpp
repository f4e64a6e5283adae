#pragma once

// UTC times as the sinks write them.

#include <chrono>
#include <string>

namespace kestrune::service {

using TimePoint = std::chrono::system_clock::time_point;

// 2024-05-01T12:34:56.123456Z
std::string format_timestamp(TimePoint time);

// 2024-05-01
std::string format_date(std::chrono::sys_days day);

}  // namespace kestrune::service
