#pragma once

// Kernel-state tests must never touch the host's own network: they refuse
// to run unless this process sits in a network namespace other than its
// parent's (as under `unshare -n` or the VM bed's per-test namespaces).

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace hostlib_test {

inline bool in_private_network_namespace() {
  struct stat own {};
  struct stat parent {};
  const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/net";
  if (::stat("/proc/self/ns/net", &own) != 0 || ::stat(parent_ns.c_str(), &parent) != 0) return false;
  return own.st_ino != parent.st_ino || own.st_dev != parent.st_dev;
}

}  // namespace hostlib_test
