#pragma once

// Reads the daemon's settings from the command line and the environment:
// command line first, then ORVANEL_* variables, then the defaults.

#include <expected>
#include <string>

#include "service/config.hpp"

namespace kestrune::service {

// Parsing that ends the process: help or version (status 0, text for
// standard output) or a command-line error (status 2, diagnostic and usage
// for standard error).
struct CliExit {
  int status;
  std::string text;
};

std::expected<Config, CliExit> parse_config(int argc, const char* const* argv);

}  // namespace kestrune::service
