/*
 * Lifts the soft descriptor limit to the hard one, which needs no privilege, and reports the value
 * in force. If the limit cannot be read, nothing is changed and the answer is a fixed 1024.
 */
#include "service/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    SERVICE_WARN("Could not raise the descriptor limit from {} to {}: {}", before, limit.rlim_max,
                 base::os_error_text(errno));
    return before;
  }
  return limit.rlim_cur;
}

}  // namespace kestrune::service
