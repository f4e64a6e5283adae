/*
 * Opens either end of a Unix-domain stream connection and reports failures as errno values.
 * Listening and connecting both turn the path into an address first, then hold the socket in a
 * UniqueFd, so that each early return closes it. Connecting retries on that one socket and
 * measures its pauses against a single absolute deadline, so retries do not extend it.
 */
#include "base/unix_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrune::base {
namespace {

using Clock = std::chrono::steady_clock;

// A full accept queue gives no event to wait for: the connect is simply
// tried again after this pause.
constexpr std::chrono::milliseconds retry_pause{10};

int milliseconds_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  // Rounding up makes 0.4 ms left count as 1, so 0 is returned only once the deadline has come.
  // The cap keeps the count within int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// Unix sockets do not answer EINPROGRESS today; should one, its outcome is
// waited for like a TCP connect's.
int finish_pending_connect(int fd, Clock::time_point deadline) {
  while (true) {
    const int timeout = milliseconds_until(deadline);
    if (timeout == 0) return ETIMEDOUT;
    pollfd watched{fd, POLLOUT, 0};
    const int ready = ::poll(&watched, 1, timeout);
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0) break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  // Being writable only says that the attempt has ended; SO_ERROR tells how, with 0 for success.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

std::expected<sockaddr_un, int> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= leaves room for the final zero byte, which the zeroed address supplies: with the 108
  // bytes of sun_path on Linux, a path of 107 fits and one of 108 does not.
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

std::expected<UniqueFd, int> listen_unix(const std::string& path, int backlog, mode_t creation_mask) {
  const auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  const mode_t previous_mask = ::umask(creation_mask);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  // Taken before any later call can overwrite errno.
  const int bind_error = errno;
  ::umask(previous_mask);
  if (bound != 0) return std::unexpected(bind_error);
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> connect_unix(const std::string& path, Clock::time_point deadline) {
  const auto found = unix_address(path);
  if (!found) return std::unexpected(found.error());
  const sockaddr_un& address = *found;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  while (true) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EINPROGRESS) {
      if (const int pending = finish_pending_connect(fd.get(), deadline); pending != 0) return std::unexpected(pending);
      return fd;
    }
    if (error != EAGAIN) return std::unexpected(error);
    // The deadline is looked at only after a refused attempt, so even one already past gets one
    // connect. With 4 ms left the sleep is 4 ms, not 10, and one more attempt follows.
    const int left = milliseconds_until(deadline);
    if (left == 0) return std::unexpected(ETIMEDOUT);
    std::this_thread::sleep_for(std::min(retry_pause, std::chrono::milliseconds(left)));
  }
}

std::expected<PeerCredentials, int> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::unexpected(errno);
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

}  // namespace kestrune::base
