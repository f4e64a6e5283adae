#pragma once

// Kernel-state tests must never touch the host's own network: they refuse
// to run unless this process sits in a network namespace other than PID 1's.

#include <sys/stat.h>

namespace hostlib_test {

inline bool in_private_network_namespace() {
  struct stat own {};
  struct stat init {};
  if (::stat("/proc/self/ns/net", &own) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return false;
  return own.st_ino != init.st_ino || own.st_dev != init.st_dev;
}

}  // namespace hostlib_test
