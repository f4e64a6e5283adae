#pragma once

// Config: the daemon's three settings, from the command line, the
// environment and the defaults, in that order of precedence.

#include <cstdint>
#include <string>

#include "kestrune/version.hpp"

namespace kestrune::service {

inline constexpr const char* command_name = "kestrune-client";

struct Config {
  std::string log_level = "info";
  std::string log_dir = "/var/log/orvanel-service";
  std::uint64_t stats_period = 10;

  // Config { log_level: "info", log_dir: "/var/log/orvanel-service", stats_period: 10 }
  std::string debug() const;
};

}  // namespace kestrune::service
