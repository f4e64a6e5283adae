#include "service/control_socket.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {
namespace {

using base::os_error_text;

std::unexpected<std::string> last_os_error() { return std::unexpected(os_error_text(errno)); }

// `path` fits: the callers check its length.
sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A socket that accepts a connection (or whose accept queue is full) has a
// daemon behind it; only a socket nobody listens on any more is stale.
bool served_by_a_live_daemon(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  const auto address = unix_address(path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
  return errno == EAGAIN;
}

std::expected<void, std::string> remove_stale_entry(const std::string& path) {
  struct stat entry {};
  if (::stat(path.c_str(), &entry) != 0) return {};  // nothing there (after following links)
  if (S_ISSOCK(entry.st_mode) && served_by_a_live_daemon(path)) {
    return std::unexpected(fmt::format("socket {} is served by a running daemon; not taking it over", path));
  }
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

// Binds with a umask that keeps others out from the moment the file exists;
// the group and the mode are set explicitly afterwards.
std::expected<UniqueFd, std::string> bind_and_listen(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::unexpected(os_error_text(ENAMETOOLONG));
  const auto address = unix_address(path);

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return last_os_error();
  const mode_t previous_umask = ::umask(0117);
  const int bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bind_errno = errno;
  ::umask(previous_umask);
  if (bound != 0) return std::unexpected(os_error_text(bind_errno));
  if (::listen(socket.get(), listen_backlog) != 0) return last_os_error();
  return socket;
}

struct GroupLookup {
  bool found = false;
  gid_t gid = 0;
};

std::expected<GroupLookup, std::string> lookup_group(const std::string& name) {
  std::vector<char> buffer(1024);
  while (true) {
    group entry{};
    group* result = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) return std::unexpected(os_error_text(error));
    if (result == nullptr) return GroupLookup{};
    return GroupLookup{true, result->gr_gid};
  }
}

}  // namespace

std::expected<UniqueFd, std::string> open_control_socket(const std::string& path, const std::string& group) {
  if (auto removed = remove_stale_entry(path); !removed) return std::unexpected(removed.error());
  auto socket = bind_and_listen(path);
  if (!socket) return socket;

  auto lookup = lookup_group(group);
  if (!lookup) return std::unexpected(lookup.error());
  if (!lookup->found) {
    auto message = fmt::format("Group '{}' not found", group);
    SERVICE_ERROR("{}", message);
    return std::unexpected("Internal error: " + message);
  }
  if (::chown(path.c_str(), static_cast<uid_t>(-1), lookup->gid) != 0) return last_os_error();
  if (::chmod(path.c_str(), 0660) != 0) return last_os_error();
  return socket;
}

}  // namespace kestrune::service
