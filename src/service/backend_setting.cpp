#include "service/backend_setting.hpp"

#include <string_view>

#include <fmt/format.h>

namespace kestrune::service {

std::expected<orvanel_nuvrel::BackendChoice, CliExit> parse_backend_setting(const char* value) {
  using orvanel_nuvrel::BackendChoice;
  const std::string_view text = value == nullptr ? std::string_view{} : std::string_view(value);
  if (text.empty() || text == "auto") return BackendChoice::Automatic;
  if (text == "kernel") return BackendChoice::Kernel;
  if (text == "userspace") return BackendChoice::Userspace;
  return std::unexpected(CliExit{
      2,
      fmt::format("error: invalid value '{}' for {}: expected auto, kernel or userspace\n", text, backend_variable)});
}

}  // namespace kestrune::service
