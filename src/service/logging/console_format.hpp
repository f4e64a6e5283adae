#pragma once

// The console sink's layout, one event over several lines:
//
//   2024-05-01T12:34:56.123456Z  INFO kestrune_client::service: Removing interface, attempt: 1
//     at src/service/remove.cpp:42
//     in remove_interface with interface_name: wg0
//
// Spans are listed innermost first. Control characters are shown escaped so
// that no text from a client can drive the terminal.

#include <string>

#include "service/logging/event.hpp"

namespace kestrune::log {

std::string format_console(const Event& event, bool colour);

// Colour unless NO_COLOR is set to a non-empty value.
bool console_colour_from_environment();

}  // namespace kestrune::log
