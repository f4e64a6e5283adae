#include "service/cli.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace kestrune::service {
namespace {

constexpr const char* about = "Kestrune client interface management service";

// CLI11's own unsigned conversion accepts signs, octal, hexadecimal and
// saturates on overflow; the period is plain decimal digits only.
std::string check_stats_period(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (!digits_only || error != std::errc{} || stop != end) {
    return fmt::format("invalid value '{}': expected an unsigned 64-bit decimal integer", text);
  }
  if (value == 0) return "the statistics period must be at least 1 second";
  return {};
}

std::uint64_t to_period(const std::string& checked) {
  std::uint64_t value = 0;
  std::from_chars(checked.data(), checked.data() + checked.size(), value);
  return value;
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
      ->capture_default_str()
      ->check(CLI::Validator(check_stats_period, "", "stats period"));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CliExit{0, app.help()});
  } catch (const CLI::CallForVersion& version_request) {
    return std::unexpected(CliExit{0, fmt::format("{}\n", version_request.what())});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(
        CliExit{2, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", error.what(),
                               CLI::Formatter{}.make_usage(&app, app.get_name()))});
  }
  config.stats_period = to_period(stats_period);
  return config;
}

}  // namespace kestrune::service
