#include "userspace/followed_output.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace orvanel_nuvrel::detail {

using kestrune::base::UniqueFd;

std::expected<std::pair<FollowedOutput, UniqueFd>, OsError> FollowedOutput::create(std::string path) {
  UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!writer) return std::unexpected(OsError::last());
  UniqueFd reader(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!reader) return std::unexpected(OsError::last());
  UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!events) return std::unexpected(OsError::last());
  if (::inotify_add_watch(events.get(), path.c_str(), IN_MODIFY | IN_DONT_FOLLOW) < 0)
    return std::unexpected(OsError::last());
  return std::pair{FollowedOutput(std::move(path), std::move(reader), std::move(events)), std::move(writer)};
}

void FollowedOutput::read_new(const std::function<void(std::string_view)>& sink) {
  std::array<char, 4096> buffer{};
  while (events_) {
    const ssize_t got = ::read(events_.get(), buffer.data(), buffer.size());
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    break;
  }
  if (!file_) return;
  while (true) {
    const ssize_t got = ::pread(file_.get(), buffer.data(), buffer.size(), offset_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    offset_ += got;
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  // What the child writes between the read above and this is lost: a few
  // lines at most, against a file that would otherwise only grow.
  if (offset_ > followed_output_emptied_at && ::ftruncate(file_.get(), 0) == 0) offset_ = 0;
}

void FollowedOutput::close() {
  events_.reset();
  file_.reset();
}

void FollowedOutput::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  close();
  path_.clear();
}

std::string wireguard_go_output_path(std::string_view ifname) {
  std::string path = "/var/run/wireguard/";
  path.append(ifname);
  path.append(".output");
  return path;
}

std::expected<void, OsError> limit_output_size(pid_t pid) {
  const rlimit limit{static_cast<rlim_t>(followed_output_size_limit), static_cast<rlim_t>(followed_output_size_limit)};
  if (::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) != 0) return std::unexpected(OsError::last());
  return {};
}

}  // namespace orvanel_nuvrel::detail
