#include "base/unique_fd.hpp"

#include <unistd.h>

namespace kestrune::base {

void UniqueFd::reset(int fd) noexcept {
  // close() releases the descriptor even when it reports an error (EINTR
  // included, on Linux), so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace kestrune::base
