#pragma once

// Checked writes to standard output. SIGPIPE stays ignored (gRPC's threads
// must not die of it), so a reader that went away shows as EPIPE here: the
// command then stops quietly, as a pipe into `head` expects.

#include <cstdint>
#include <string_view>

namespace kestrune::ctl {

enum class WriteResult { Written, ReaderGone, Failed };

// Writes all of `text` to standard output; on Failed it has said why on
// standard error.
WriteResult write_output(std::string_view text);

// The exit status for a write that did not succeed: 0 when the reader
// chose to stop reading, 1 for a real failure.
int exit_status_after(WriteResult result);

// Whether standard output is a pipe or socket, whose reader may go away
// while the command waits for the daemon.
bool output_is_pipe();

// Colour only on a terminal, and not when NO_COLOR is set and not empty.
bool colour_wanted();

// Seconds since the Unix epoch.
std::uint64_t unix_now();

}  // namespace kestrune::ctl
