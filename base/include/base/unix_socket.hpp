#pragma once

// Unix-domain stream sockets: a listener bound to a path, a connect that
// keeps its deadline, and the credentials of the process at the other end.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>

#include "base/unique_fd.hpp"

namespace kestrune::base {

// A new non-blocking, close-on-exec stream socket bound to `path` and
// listening. The file is created under `creation_mask` (the process's umask
// is restored right after the bind), so that it never exists with wider
// rights than the caller then gives it.
std::expected<UniqueFd, int> listen_unix(const std::string& path, int backlog, mode_t creation_mask);

// Connects a new non-blocking, close-on-exec stream socket to `path`. A
// listener whose accept queue is full refuses at once with EAGAIN; that is
// retried until `deadline`, which then fails with ETIMEDOUT. Any other
// failure is its error number (ENOENT: no such socket, ECONNREFUSED: nobody
// listens, ENAMETOOLONG: the path does not fit an address).
std::expected<UniqueFd, int> connect_unix(const std::string& path, std::chrono::steady_clock::time_point deadline);

// The process that created the listening socket `fd` is connected to, as
// the kernel recorded it (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::expected<PeerCredentials, int> peer_credentials(int fd);

}  // namespace kestrune::base
