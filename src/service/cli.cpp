#include "service/cli.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace kestrune::service {
namespace {

constexpr const char* about = "Kestrune client interface management service";

// CLI11's own unsigned conversion accepts signs, octal and hexadecimal and
// saturates on overflow; the period is plain decimal digits only. It is
// checked after parsing so that --help and --version always work.
std::expected<std::uint64_t, std::string> parse_stats_period(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (!digits_only || error != std::errc{} || stop != end) {
    return std::unexpected(fmt::format("invalid value '{}': expected an unsigned 64-bit decimal integer", text));
  }
  // The statistics stream cannot run without a period.
  if (value == 0) return std::unexpected(std::string("the statistics period must be at least 1 second"));
  return value;
}

CliExit command_line_error(const CLI::App& app, const std::string& diagnostic) {
  return CliExit{2, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", diagnostic,
                                CLI::Formatter{}.make_usage(&app, app.get_name()))};
}

}  // namespace

std::expected<Config, CliExit> parse_config(int argc, const char* const* argv) {
  Config config;
  std::string stats_period = std::to_string(config.stats_period);

  CLI::App app{about, command_name};
  app.set_version_flag("-V,--version", fmt::format("{} {}", command_name, version));
  app.add_option("--log-level", config.log_level, "Configures log level of orvanel service logs")
      ->type_name("LOG_LEVEL")
      ->envname("ORVANEL_LOG_LEVEL")
      ->capture_default_str();
  app.add_option("--log-dir", config.log_dir,
                 "Configures logging directory; it is meant for debugging only, so hide it")
      ->type_name("LOG_DIR")
      ->envname("ORVANEL_LOG_DIR")
      ->group("");
  app.add_option("-p,--stats-period", stats_period,
                 "Defines how often (in seconds) interface statistics are sent to orvanel client")
      ->type_name("STATS_PERIOD")
      ->envname("ORVANEL_STATS_PERIOD")
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CliExit{0, app.help()});
  } catch (const CLI::CallForVersion& version_request) {
    return std::unexpected(CliExit{0, fmt::format("{}\n", version_request.what())});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(command_line_error(app, error.what()));
  }
  auto period = parse_stats_period(stats_period);
  if (!period) return std::unexpected(command_line_error(app, "--stats-period: " + period.error()));
  config.stats_period = *period;
  return config;
}

}  // namespace kestrune::service
