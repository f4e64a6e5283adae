/*
 * Formats the settings as one line of text; doubled braces in the format string come out as single
 * ones.
 */
#include "service/config.hpp"

#include <fmt/format.h>

#include "orvanel_nuvrel/model/debug_format.hpp"

namespace kestrune::service {

std::string Config::debug() const {
  return fmt::format("Config {{ log_level: {}, log_dir: {}, stats_period: {} }}",
                     orvanel_nuvrel::debug_quote(log_level), orvanel_nuvrel::debug_quote(log_dir), stats_period);
}

}  // namespace kestrune::service
