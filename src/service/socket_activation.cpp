#include "service/socket_activation.hpp"

// The service manager's two protocols, spoken here rather than through
// libsystemd, which would add about a mebibyte to the idle daemon: the
// handed sockets (LISTEN_PID, LISTEN_FDS, descriptors from 3) and the
// readiness datagram to NOTIFY_SOCKET.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace kestrune::service {
namespace {

// The file `path` names, with its directory resolved: "/var/run/x" is
// "/run/x" where /var/run links to /run.
std::string canonical_location(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.substr(0, slash).c_str(), resolved) == nullptr) return path;
  return std::string(resolved) + path.substr(slash);
}

// The first handed descriptor.
constexpr int listen_fds_start = 3;

std::optional<long> number_of(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// How many descriptors the service manager handed to this process (0: none,
// or handed to another one), or a negative errno for variables it cannot
// have set. The descriptors are closed on exec.
int handed_descriptors_unchecked() {
  const char* pid_text = std::getenv("LISTEN_PID");
  if (pid_text == nullptr) return 0;
  const auto pid = number_of(pid_text);
  if (!pid || *pid <= 0) return -EINVAL;
  if (*pid != ::getpid()) return 0;
  const char* count_text = std::getenv("LISTEN_FDS");
  if (count_text == nullptr) return 0;
  const auto count = number_of(count_text);
  if (!count || *count < 0 || *count > INT_MAX - listen_fds_start) return -EINVAL;
  const int handed = static_cast<int>(*count);
  for (int fd = listen_fds_start; fd < listen_fds_start + handed; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return -errno;
  }
  return handed;
}

// The same; the variables go either way, so that no child inherits them.
int handed_descriptors() {
  const int handed = handed_descriptors_unchecked();
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return handed;
}

bool int_option_is(int fd, int option, int wanted) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 && length == sizeof value && value == wanted;
}

// A listening Unix stream socket bound to exactly `path`.
bool is_listening_unix_stream(int fd, const std::string& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  if (!int_option_is(fd, SO_TYPE, SOCK_STREAM) || !int_option_is(fd, SO_ACCEPTCONN, 1)) return false;
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX)
    return false;
  const std::size_t path_bytes =
      length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
  const std::string_view bound(address.sun_path, ::strnlen(address.sun_path, path_bytes));
  return address.sun_path[0] != '\0' && bound == path;
}

}  // namespace

std::expected<std::optional<base::UniqueFd>, std::string> adopt_activated_socket(const std::string& path) {
  const int handed = handed_descriptors();
  if (handed < 0) {
    return std::unexpected(
        fmt::format("cannot take the sockets of the service manager: {}", base::os_error_text(-handed)));
  }
  if (handed == 0) return std::nullopt;
  // Whatever was handed over is ours to close, even when it is refused.
  for (int fd = listen_fds_start + 1; fd < listen_fds_start + handed; ++fd) base::UniqueFd unused(fd);
  base::UniqueFd socket(listen_fds_start);
  if (handed != 1) {
    return std::unexpected(
        fmt::format("the service manager handed over {} sockets; the daemon serves exactly one", handed));
  }
  const bool bound_here =
      is_listening_unix_stream(socket.get(), path) || is_listening_unix_stream(socket.get(), canonical_location(path));
  if (!bound_here) {
    return std::unexpected(fmt::format(
        "the socket handed over by the service manager (descriptor {}) is not a listening Unix stream socket at {}",
        listen_fds_start, path));
  }
  // The accept loop needs a non-blocking listener.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(base::os_error_text(errno));
  }
  return socket;
}

void notify_ready() {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr) return;
  const std::string_view name(target);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path, or "@" for a name in the abstract namespace.
  if (name.size() < 2 || name.size() >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@')) return;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  const base::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return;
  constexpr std::string_view ready = "READY=1";
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  // Nothing to do when the manager does not take it: it then only waits.
  (void)::sendto(socket.get(), ready.data(), ready.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 length);
}

}  // namespace kestrune::service
