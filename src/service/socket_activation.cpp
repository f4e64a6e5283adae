/*
 * Takes over the listening socket passed by the service manager, or reports that there is none.
 * The number of sockets is checked first, then type and address, and the socket is made
 * non-blocking before its ownership goes to the caller. A UniqueFd holds it from early on, so each
 * later error return closes it.
 */
#include "service/socket_activation.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace kestrune::service {
namespace {

// The file `path` names, with its directory resolved: "/var/run/x" is
// "/run/x" where /var/run links to /run.
std::string canonical_location(const std::string& path) {
  const auto slash = path.rfind('/');
  // Without a directory part, or directly under the root, there is nothing to resolve.
  if (slash == std::string::npos || slash == 0) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.substr(0, slash).c_str(), resolved) == nullptr) return path;
  return std::string(resolved) + path.substr(slash);
}

}  // namespace

std::expected<std::optional<base::UniqueFd>, std::string> adopt_activated_socket(const std::string& path) {
  const int handed = ::sd_listen_fds(1);
  if (handed < 0) {
    return std::unexpected(
        fmt::format("cannot take the sockets of the service manager: {}", base::os_error_text(-handed)));
  }
  if (handed == 0) return std::nullopt;
  // Whatever was handed over is ours to close, even when it is refused.
  for (int fd = SD_LISTEN_FDS_START + 1; fd < SD_LISTEN_FDS_START + handed; ++fd) base::UniqueFd unused(fd);
  // With three sockets handed over, the loop has closed 4 and 5, and this owner closes 3 when the
  // count is refused.
  base::UniqueFd socket(SD_LISTEN_FDS_START);
  if (handed != 1) {
    return std::unexpected(
        fmt::format("the service manager handed over {} sockets; the daemon serves exactly one", handed));
  }
  // A negative result is an error and counts as no match, hence the comparison with 0.
  const bool bound_here = ::sd_is_socket_unix(socket.get(), SOCK_STREAM, 1, path.c_str(), 0) > 0 ||
                          ::sd_is_socket_unix(socket.get(), SOCK_STREAM, 1, canonical_location(path).c_str(), 0) > 0;
  if (!bound_here) {
    return std::unexpected(fmt::format(
        "the socket handed over by the service manager (descriptor {}) is not a listening Unix stream socket at {}",
        SD_LISTEN_FDS_START, path));
  }
  // The accept loop needs a non-blocking listener.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(base::os_error_text(errno));
  }
  return socket;
}

// The 0 keeps NOTIFY_SOCKET in the environment.
void notify_ready() { ::sd_notify(0, "READY=1"); }

}  // namespace kestrune::service
