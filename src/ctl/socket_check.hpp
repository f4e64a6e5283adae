#pragma once

// Why the control socket cannot be used, told before gRPC tries: a missing
// socket and a user outside the group "kestrune" need different fixes.

#include <optional>
#include <string>

namespace kestrune::ctl {

// One sentence naming the problem and its fix, or nullopt when the path is
// a socket this process may connect to.
std::optional<std::string> socket_problem(const std::string& path);

}  // namespace kestrune::ctl
