#include "orvanel_nuvrel/host_operations/dependencies.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"

namespace orvanel_nuvrel {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::dependencies";
// resolvconf is not among them: only DNS work needs it, and where it is
// missing systemd-resolved may take the DNS instead.
constexpr std::array<std::string_view, 1> required_commands = {"ip"};

// An empty element names the working directory, where the bare name is
// the candidate.
std::string candidate_path(std::string_view element, std::string_view command) {
  std::string path(element);
  // The slash is added only when it is missing: "/usr/bin" and "/usr/bin/" both give
  // "/usr/bin/ip".
  if (!path.empty() && path.back() != '/') path += '/';
  path += command;
  return path;
}

enum class Presence { Found, NotFound, TestFailed };

// Follows symbolic links; any kind of file counts, executable or not.
Presence test_presence(const std::string& path, int& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return Presence::Found;
  error = errno;
  // Only ENOENT counts as plain absence. Anything else, such as EACCES on a directory, is a failed
  // test, which find_command logs as a warning before it goes on to the next element.
  return error == ENOENT ? Presence::NotFound : Presence::TestFailed;
}

// The first candidate path of `command` along `search_path` that exists.
std::optional<std::string> find_command(std::string_view search_path, std::string_view command) {
  std::size_t start = 0;
  // Empty elements are kept: "/a::/b" is tried as "/a", "" and "/b", and an empty PATH still gives
  // one empty element.
  while (true) {
    const std::size_t colon = search_path.find(':', start);
    const std::string_view element =
        search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const std::string dir = debug_quote(element);
    ORVANEL_TRACE(log_target, "Trying to find {} in {}", command, dir);
    int error = 0;
    std::string candidate = candidate_path(element, command);
    switch (test_presence(candidate, error)) {
      case Presence::Found: ORVANEL_DEBUG(log_target, "{} found in {}", command, dir); return candidate;
      case Presence::NotFound: ORVANEL_TRACE(log_target, "{} not found in {}", command, dir); break;
      case Presence::TestFailed:
        ORVANEL_WARN(log_target, "Error while checking for {} in {}: {}", command, dir, OsError{error}.display());
        break;
    }
    // No colon after this element means it was the last. A trailing colon instead leaves start
    // equal to the size, which substr accepts, so one more empty element is tried.
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace

std::expected<std::string, WireGuardApiError> locate_command(std::string_view command) {
  const char* raw_path = std::getenv("PATH");
  if (raw_path == nullptr) {
    return std::unexpected(WireGuardApiError::missing_dependency("Environment variable `PATH` not found"));
  }
  const std::string_view search_path(raw_path);
  auto found = find_command(search_path, command);
  if (!found) {
    return std::unexpected(WireGuardApiError::missing_dependency(
        "Command `" + std::string(command) +
        "` required by nuvrel couldn't be found. The following directories were checked: " + debug_quote(search_path)));
  }
  return std::move(*found);
}

std::expected<void, WireGuardApiError> check_dependencies() {
  ORVANEL_DEBUG(log_target, "Checking if all commands required by nuvrel are available");
  const char* raw_path = std::getenv("PATH");
  if (raw_path == nullptr) {
    return std::unexpected(WireGuardApiError::missing_dependency("Environment variable `PATH` not found"));
  }
  const std::string_view search_path(raw_path);
  for (const std::string_view command : required_commands) {
    // The first missing command ends the check, so resolvconf is the one reported when both are
    // absent.
    if (!find_command(search_path, command)) {
      return std::unexpected(WireGuardApiError::missing_dependency(
          "Command `" + std::string(command) +
          "` required by nuvrel couldn't be found. The following directories were checked: " +
          debug_quote(search_path)));
    }
  }
  ORVANEL_DEBUG(log_target, "All commands required by nuvrel are available");
  return {};
}

}  // namespace orvanel_nuvrel
