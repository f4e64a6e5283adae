/*
 * Fills in the spawn attributes; the first call that fails ends it with its error number.
 */
#include "process/spawn_settings.hpp"

#include <signal.h>

namespace orvanel_nuvrel::detail {

int prepare_child_state(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (int rc = ::posix_spawnattr_setsigmask(&attributes, &none)) return rc;
  if (int rc = ::posix_spawnattr_setsigdefault(&attributes, &all)) return rc;
  if (int rc = ::posix_spawnattr_setpgroup(&attributes, 0)) return rc;
  // posix_spawn ignores the mask, default set and group above unless their flags are set here.
  return ::posix_spawnattr_setflags(&attributes,
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

}  // namespace orvanel_nuvrel::detail
