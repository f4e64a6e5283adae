/*
 * Looks at the path with stat and then access, without connecting, and turns the first check that
 * fails into one sentence. The answer holds for that moment only, so the call that follows can
 * still fail.
 */
#include "ctl/socket_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace kestrune::ctl {

std::optional<std::string> socket_problem(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Saved at once, because a later library call may overwrite errno.
    const int error = errno;
    if (error == ENOENT) {
      return fmt::format(
          "the control socket {} does not exist: start the daemon (systemctl start kestrune-service) "
          "or name its socket with --socket",
          path);
    }
    if (error == EACCES) {
      return fmt::format("cannot reach the control socket {}: permission denied on a directory on its path", path);
    }
    return fmt::format("cannot reach the control socket {}: {}", path, base::os_error_message(error));
  }
  // stat has followed symbolic links, so a link to a socket passes this test.
  if (!S_ISSOCK(status.st_mode)) return fmt::format("{} is not a socket: name the daemon's socket with --socket", path);
  // Connecting to a Unix socket needs write permission on it.
  if (::access(path.c_str(), W_OK) != 0) {
    return fmt::format(
        "permission denied on the control socket {}: add your user to the group \"kestrune\" "
        "(sudo adduser \"$USER\" kestrune) and log in again",
        path);
  }
  return std::nullopt;
}

}  // namespace kestrune::ctl
