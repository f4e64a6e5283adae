#pragma once

// wireguard-go's output, kept in a file of its own rather than a pipe. A
// pipe breaks when this process ends (a restart, an upgrade, a crash), and a
// Go program dies of SIGPIPE on the first line it then writes to standard
// output or error: an unreachable peer alone would end the tunnel. The file
// outlives this process. While we run we follow it (inotify) for the last
// lines and empty it once it grows past a small size; while we do not, the
// child's file size limit (RLIMIT_FSIZE, set right after the start) bounds
// it: past it writes fail with EFBIG, which the Go runtime ignores.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.hpp"
#include "orvanel_nuvrel/model/error.hpp"

namespace orvanel_nuvrel::detail {

// The file is emptied once we have read this much of it.
inline constexpr off_t followed_output_emptied_at = 64 * 1024;
// The most the child may write into it while nobody empties it.
inline constexpr off_t followed_output_size_limit = 1024 * 1024;

class FollowedOutput {
 public:
  FollowedOutput() = default;

  // Creates (or empties) the file at `path`, root's alone and never through
  // a symbolic link. Returns the follower and the descriptor the child is to
  // write to (appending).
  static std::expected<std::pair<FollowedOutput, kestrune::base::UniqueFd>, OsError> create(std::string path);

  // Readable when the file was written to; -1 once closed.
  int event_fd() const { return events_.get(); }

  // Hands what was written since the last call to `sink`, after draining the
  // change events, and empties the file once it holds more than
  // `followed_output_emptied_at` bytes.
  void read_new(const std::function<void(std::string_view)>& sink);

  // Stops following; the file stays for whoever reads it later.
  void close();
  // Stops following and removes the file.
  void remove();

 private:
  FollowedOutput(std::string path, kestrune::base::UniqueFd file, kestrune::base::UniqueFd events)
      : path_(std::move(path)), file_(std::move(file)), events_(std::move(events)) {}

  std::string path_;
  kestrune::base::UniqueFd file_;    // read and emptied through this one
  kestrune::base::UniqueFd events_;  // inotify, IN_MODIFY on the file
  off_t offset_ = 0;
};

// The output file of the wireguard-go serving `ifname`, beside its control
// socket in the directory only this user can enter.
std::string wireguard_go_output_path(std::string_view ifname);

// Limits the file size `pid` may write (RLIMIT_FSIZE).
std::expected<void, OsError> limit_output_size(pid_t pid);

}  // namespace orvanel_nuvrel::detail
