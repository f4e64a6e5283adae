#include "service/cli.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/decimal.hpp"

namespace kestrune::service {
namespace {

constexpr const char* about = "Kestrune client interface management service";

// CLI11's own unsigned conversion accepts signs, octal and hexadecimal and
// saturates on overflow; the period is plain decimal digits only. It is
// checked after parsing so that --help and --version always work.
std::expected<std::uint64_t, std::string> parse_stats_period(const std::string& text) {
  const auto value = base::parse_decimal<std::uint64_t>(text);
  if (!value) {
    return std::unexpected(fmt::format("invalid value '{}': expected an unsigned 64-bit decimal integer", text));
  }
  // The statistics stream cannot run without a period.
  if (*value == 0) return std::unexpected(std::string("the statistics period must be at least 1 second"));
  return *value;
}

// An empty value is a value in every spelling: "--log-dir=" is the same as
// "--log-dir ''", and a variable that is set but empty is taken as given.
// CLI11 reads "--option=" as a missing value and skips empty variables, so
// both are mended here.
std::vector<std::string> split_empty_joined_values(int argc, const char* const* argv) {
  constexpr std::array<std::string_view, 3> joined_empty = {"--log-level=", "--log-dir=", "--stats-period="};
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i > 0 && std::ranges::find(joined_empty, arg) != joined_empty.end()) {
      args.emplace_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else {
      args.emplace_back(arg);
    }
  }
  return args;
}

void take_empty_variable(const CLI::Option& option, std::string& value) {
  if (option.count() != 0) return;
  const char* variable = std::getenv(option.get_envname().c_str());
  if (variable != nullptr && variable[0] == '\0') value.clear();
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
  auto* log_level = app.add_option("--log-level", config.log_level, "Configures log level of orvanel service logs")
                        ->type_name("LOG_LEVEL")
                        ->envname("ORVANEL_LOG_LEVEL")
                        ->capture_default_str();
  auto* log_dir = app.add_option("--log-dir", config.log_dir,
                                 "Configures logging directory; it is meant for debugging only, so hide it")
                      ->type_name("LOG_DIR")
                      ->envname("ORVANEL_LOG_DIR")
                      ->group("");
  auto* period_option = app.add_option("-p,--stats-period", stats_period,
                                       "Defines how often (in seconds) interface statistics are sent to orvanel client")
                            ->type_name("STATS_PERIOD")
                            ->envname("ORVANEL_STATS_PERIOD")
                            ->capture_default_str();

  const auto args = split_empty_joined_values(argc, argv);
  std::vector<const char*> arg_pointers;
  for (const auto& arg : args) arg_pointers.push_back(arg.c_str());

  try {
    app.parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CliExit{0, app.help()});
  } catch (const CLI::CallForVersion& version_request) {
    return std::unexpected(CliExit{0, fmt::format("{}\n", version_request.what())});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(command_line_error(app, error.what()));
  }
  take_empty_variable(*log_level, config.log_level);
  take_empty_variable(*log_dir, config.log_dir);
  take_empty_variable(*period_option, stats_period);
  auto period = parse_stats_period(stats_period);
  if (!period) return std::unexpected(command_line_error(app, "--stats-period: " + period.error()));
  config.stats_period = *period;
  return config;
}

}  // namespace kestrune::service
