/*
 * Formats system-clock times as UTC text using chrono's calendar types, with zero-padded fields.
 */
#include "service/logging/timestamp.hpp"

#include <fmt/format.h>

namespace kestrune::service {

std::string format_date(std::chrono::sys_days day) {
  std::chrono::year_month_day date{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string format_timestamp(TimePoint time) {
  using namespace std::chrono;
  // Flooring drops the digits below a microsecond and cannot carry into the next second:
  // 56.9999999 s is written as 56.999999.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  hh_mm_ss clock{micros - day};
  return fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z", format_date(day), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count(), clock.subseconds().count());
}

}  // namespace kestrune::service
