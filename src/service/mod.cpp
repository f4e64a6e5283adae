/*
 * Returns a fixed RunError at once, without using the configuration or the runtime.
 */
#include "service/mod.hpp"

namespace kestrune::service {

std::expected<void, RunError> run(Config /*config*/, Runtime& /*runtime*/) {
  return std::unexpected(RunError{"the control socket server is not built yet"});
}

}  // namespace kestrune::service
