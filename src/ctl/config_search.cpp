#include "ctl/config_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/os_error.hpp"
#include "ctl/config_file.hpp"

namespace kestrune::ctl {

bool names_a_file(std::string_view argument) {
  return argument.find('/') != std::string_view::npos || argument.ends_with(".conf");
}

std::vector<std::string> config_search_path(const char* xdg_config_home, const char* home) {
  // An unset, empty or relative XDG value falls through to HOME; when neither is absolute, only
  // /etc/kestrune is searched. The user's folder goes first, so its file hides a shared one of the
  // same name.
  std::vector<std::string> folders;
  // Relative values are ignored, as the XDG base directory rules say.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    folders.push_back(fmt::format("{}/kestrune", xdg_config_home));
  } else if (home != nullptr && home[0] == '/') {
    folders.push_back(fmt::format("{}/.config/kestrune", home));
  }
  folders.emplace_back("/etc/kestrune");
  return folders;
}

std::vector<std::string> config_search_path() {
  return config_search_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::expected<ConfigChoice, std::string> find_config(std::string_view argument,
                                                     const std::vector<std::string>& search) {
  if (names_a_file(argument)) {
    return ConfigChoice{.file = std::string(argument), .interface_name = default_interface_name(argument)};
  }
  if (const auto problem = interface_name_problem(argument)) {
    return std::unexpected(fmt::format("{}, and no file (NAME.conf or a path)", *problem));
  }
  std::vector<std::string> looked_at;
  for (const auto& folder : search) {
    auto path = fmt::format("{}/{}.conf", folder, argument);
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
      return ConfigChoice{.file = std::move(path), .interface_name = std::string(argument)};
    }
    const int error = errno;
    // A folder the user may not enter hides its files: say so rather than
    // look further and maybe take another file of that name.
    if (error == EACCES) return std::unexpected(fmt::format("{}: cannot be read: permission denied", path));
    if (error != ENOENT && error != ENOTDIR) {
      return std::unexpected(fmt::format("{}: cannot be read: {}", path, base::os_error_message(error)));
    }
    looked_at.push_back(std::move(path));
  }
  return std::unexpected(
      fmt::format("no configuration file for {}: none of {} exists", argument, fmt::join(looked_at, ", ")));
}

ConfigChoice interface_of(std::string_view argument) {
  if (names_a_file(argument)) {
    return ConfigChoice{.file = std::string(argument), .interface_name = default_interface_name(argument)};
  }
  return ConfigChoice{.file = {}, .interface_name = std::string(argument)};
}

}  // namespace kestrune::ctl
