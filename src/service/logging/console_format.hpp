#pragma once

// The console sink's layout, one event over several lines:
//
//   2024-05-01T12:34:56.123456Z  INFO kestrune_client::service: Removing interface, attempt: 1
//     at src/service/remove.cpp:42
//     in remove_interface with interface_name: wg0
//
// Spans are listed innermost first. When standard output is the systemd
// journal, each event is one line instead, led by its syslog priority so
// that journald files it as one entry at that priority, and never coloured:
//
//   <6>INFO remove_interface{interface_name: wg0}: orvanel_nuvrel::wgapi_linux: Interface wg0 removed successfully
//
// Control characters are shown escaped in both layouts, so that no text from
// a client can drive the terminal or split a journal entry.

#include <string>
#include <string_view>

#include "service/logging/event.hpp"

namespace kestrune::service {

enum class ConsoleLayout { Plain, Coloured, Journal };

std::string format_console(const Event& event, ConsoleLayout layout);

// Journal when standard output is the journal's stream, else Coloured
// unless NO_COLOR is set to a non-empty value.
ConsoleLayout console_layout_from_environment();

// Colour unless NO_COLOR is set to a non-empty value.
bool console_colour_from_environment();

// Whether `fd` is the stream that systemd describes in JOURNAL_STREAM
// ("<device>:<inode>" of the stream it connected to standard output).
bool is_journal_stream(int fd, const char* journal_stream);

}  // namespace kestrune::service
