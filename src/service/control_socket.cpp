#include "service/control_socket.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/unix_socket.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {
namespace {

using base::os_error_text;

std::unexpected<std::string> last_os_error() { return std::unexpected(os_error_text(errno)); }

// A socket that accepts a connection (or whose accept queue is full) has a
// daemon behind it; only a socket nobody listens on any more is stale.
bool served_by_a_live_daemon(const std::string& path) {
  // An immediate deadline: a full accept queue times out at once.
  const auto probe = base::connect_unix(path, std::chrono::steady_clock::now());
  return probe.has_value() || probe.error() == ETIMEDOUT;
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

// Bound with a mask that keeps others out from the moment the file exists;
// the group and the mode are set explicitly afterwards.
std::expected<UniqueFd, std::string> bind_and_listen(const std::string& path) {
  auto socket = base::listen_unix(path, listen_backlog, 0117);
  if (!socket) return std::unexpected(os_error_text(socket.error()));
  return std::move(*socket);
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
