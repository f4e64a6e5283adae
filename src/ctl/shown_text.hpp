#pragma once

// Quoting file text in error messages without ever echoing key material.

#include <string>
#include <string_view>

namespace kestrune::ctl {

// "'text'", or "(not shown)" when the text holds a run of 40 or more Base64
// characters: a key pasted into the wrong place must not reach a terminal
// or a log.
std::string quoted(std::string_view text);

}  // namespace kestrune::ctl
