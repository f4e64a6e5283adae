#pragma once

// Fixture executables and a "PATH" that finds them, for the tests that run
// commands.

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace hostlib_test {

// A /bin/sh script made executable.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  test_support::write_file(path, "#!/bin/sh\n" + body, 0755);
}

// The fixture directory first, then the system's usual directories (the
// scripts need sh, cat and friends).
inline std::string path_with(const test_support::TempDir& dir) { return dir.str() + ":/usr/sbin:/usr/bin:/sbin:/bin"; }

}  // namespace hostlib_test
