#include "userspace/device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unix_socket.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"
#include "orvanel_nuvrel/uapi.hpp"

namespace orvanel_nuvrel::detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::userspace";
constexpr const char* socket_directory = "/var/run/wireguard";
constexpr std::chrono::milliseconds socket_poll_interval{20};
// After SIGKILL the exit can only be delayed by the kernel, never refused.
constexpr std::chrono::milliseconds kill_wait{10'000};

using Clock = std::chrono::steady_clock;

WireGuardApiError setup_error(std::string text) { return WireGuardApiError::interface(std::move(text)); }

// The control sockets' directory is root's alone: whoever can connect to a
// socket there can read and replace the device's keys.
std::expected<void, WireGuardApiError> ensure_socket_directory() {
  if (::mkdir(socket_directory, 0700) != 0 && errno != EEXIST)
    return std::unexpected(WireGuardApiError::command_execution_failed(OsError::last()));
  struct stat info {};
  if (::lstat(socket_directory, &info) != 0)
    return std::unexpected(WireGuardApiError::command_execution_failed(OsError::last()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return std::unexpected(setup_error(fmt::format("{} is not a directory owned by this user", socket_directory)));
  if ((info.st_mode & 07777) != 0700 && ::chmod(socket_directory, 0700) != 0)
    return std::unexpected(WireGuardApiError::command_execution_failed(OsError::last()));
  return {};
}

// Only the search path is passed on; wireguard-go needs nothing else.
std::vector<std::string> clean_environment() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")};
}

// Standard input on /dev/null, output and errors into `output` (the
// appending descriptor of its output file), only the search path in its
// environment.
std::expected<SupervisedProcess, WireGuardApiError> spawn_device(const std::string& program, const std::string& ifname,
                                                                 int output) {
  SpawnPlan plan;
  plan.program = program;
  plan.arguments = {"wireguard-go", "-f", ifname};
  plan.environment = clean_environment();
  plan.input = StandardStream::null();
  plan.output = StandardStream::from(output);
  plan.error = StandardStream::from(output);
  // The exec's own failure (EACCES for a file without execute permission,
  // ENOENT for a missing interpreter) comes back from the spawn itself, so
  // the reason is the system's, not a child that died without a word.
  auto process = SupervisedProcess::spawn(plan);
  if (!process) {
    return std::unexpected(WireGuardApiError::command_not_started(
        fmt::format("wireguard-go ({}) could not be started for interface {}: {}", program, ifname,
                    process.error().display()),
        process.error()));
  }
  return std::move(*process);
}

// Whether anything listens at `path`. A listener whose accept queue is full
// is there too.
bool socket_is_served(const std::string& path) {
  auto connected = kestrune::base::connect_unix(path, Clock::now() + socket_poll_interval);
  return connected || connected.error() == ETIMEDOUT;
}

// A socket file the dead child left behind answers nobody; one that still
// answers belongs to another process serving the name and stays.
void remove_stale_socket(const std::string& path) {
  if (!socket_is_served(path)) ::unlink(path.c_str());
}

struct ListenerCheck {
  bool ready = false;
  std::string refusal;  // why a listener found was not taken for the child's
};

// Connects to the control socket at `path` (giving up at `deadline`) and
// checks that the child `pid` is the one listening there: the socket file
// is this user's, in the directory only this user can enter, and the
// kernel names `pid` as its listener.
ListenerCheck check_listener(const std::string& path, pid_t pid, Clock::time_point deadline) {
  auto connected = kestrune::base::connect_unix(path, deadline);
  if (!connected) {
    if (connected.error() == ETIMEDOUT) return {false, fmt::format("{} accepts no connection", path)};
    return {};  // not there yet
  }
  struct stat directory {};
  if (::lstat(socket_directory, &directory) != 0 || !S_ISDIR(directory.st_mode) || directory.st_uid != ::geteuid() ||
      (directory.st_mode & 077) != 0)
    return {false, fmt::format("{} is no longer a directory only this user can enter", socket_directory)};
  struct stat socket {};
  if (::lstat(path.c_str(), &socket) != 0 || !S_ISSOCK(socket.st_mode) || socket.st_uid != ::geteuid())
    return {false, fmt::format("{} is not a socket of this user", path)};
  const auto peer = kestrune::base::peer_credentials(connected->get());
  if (!peer) return {false, fmt::format("the listener of {} is unknown: {}", path, OsError{peer.error()}.display())};
  if (peer->pid != pid)
    return {false, fmt::format("{} answers for process {}, not for wireguard-go (pid {})", path, peer->pid, pid)};
  return {true, {}};
}

}  // namespace

std::expected<std::unique_ptr<UserspaceDevice>, WireGuardApiError> UserspaceDevice::start(const std::string& program,
                                                                                          std::string ifname) {
  if (auto directory = ensure_socket_directory(); !directory) return std::unexpected(directory.error());
  const std::string socket = uapi::socket_path(ifname);
  auto output = FollowedOutput::create(wireguard_go_output_path(ifname));
  if (!output) return std::unexpected(WireGuardApiError::command_execution_failed(output.error()));
  auto process = spawn_device(program, ifname, output->second.get());
  if (!process) {
    output->first.remove();
    return std::unexpected(process.error());
  }
  output->second.reset();
  const pid_t pid = process->pid();
  ORVANEL_DEBUG(log_target, "wireguard-go started for interface {} (pid {})", ifname, pid);
  // Not fatal: without the limit the file is still emptied while we run.
  if (auto limited = limit_output_size(pid); !limited) {
    ORVANEL_WARN(log_target, "The output file of wireguard-go for interface {} could not be limited in size: {}",
                 ifname, limited.error().display());
  }
  // Watched from here on, so that its output is read while it starts; an
  // exit before the start is over is reported by the start, not logged.
  std::unique_ptr<UserspaceDevice> device(
      new UserspaceDevice(std::move(ifname), std::move(*process), std::move(output->first)));
  device->watcher_ = std::thread([raw = device.get()] { raw->watch(); });

  const auto deadline = Clock::now() + socket_wait_timeout;
  std::string refusal;
  while (true) {
    const auto check = check_listener(socket, pid, std::min(deadline, Clock::now() + socket_poll_interval));
    if (check.ready && device->mark_started()) break;
    if (refusal.empty()) refusal = check.refusal;  // the first reason met
    if (check.ready || device->wait_for_exit(socket_poll_interval)) {
      device->end_with(0, kill_wait);
      return std::unexpected(
          setup_error(fmt::format("wireguard-go serving interface {} exited before opening its control socket {}",
                                  device->ifname(), device->ending_description())));
    }
    if (Clock::now() >= deadline) {
      device->end_with(SIGKILL, kill_wait);
      return std::unexpected(setup_error(
          fmt::format("wireguard-go opened no control socket for interface {} within {} ms{}", device->ifname(),
                      socket_wait_timeout.count(), refusal.empty() ? std::string() : " (" + refusal + ")")));
    }
  }
  ORVANEL_DEBUG(log_target, "wireguard-go for interface {} accepts connections on {}", device->ifname(), socket);
  return device;
}

UserspaceDevice::UserspaceDevice(std::string ifname, SupervisedProcess process, FollowedOutput output)
    : ifname_(std::move(ifname)), pid_(process.pid()), process_(std::move(process)), output_(std::move(output)) {}

UserspaceDevice::~UserspaceDevice() { end_with(SIGTERM, std::chrono::milliseconds{1'000}); }

std::optional<RecordedChild> UserspaceDevice::recorded() const {
  const auto start = RecordedChild::start_time_of(pid_);
  if (!start) return std::nullopt;
  return RecordedChild{pid_, *start};
}

bool UserspaceDevice::exited() const {
  const std::lock_guard lock(mutex_);
  return has_exited_;
}

void UserspaceDevice::expect_exit() {
  const std::lock_guard lock(mutex_);
  ending_is_ours_ = true;
}

void UserspaceDevice::stop(std::chrono::milliseconds grace) { end_with(0, grace); }

void UserspaceDevice::end_with(int signal_number, std::chrono::milliseconds grace) {
  if (!watcher_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    ending_is_ours_ = true;
    if (!has_exited_ && signal_number != 0) process_.signal(signal_number);
    if (!exit_seen_.wait_for(lock, grace, [this] { return has_exited_; })) {
      // Not logged from the destructor, which may run after the logger is gone.
      if (signal_number == 0) {
        ORVANEL_DEBUG(log_target, "wireguard-go for interface {} still runs after {} ms; killing it", ifname_,
                      grace.count());
      }
      process_.kill_group();
      exit_seen_.wait_for(lock, kill_wait, [this] { return has_exited_; });
    }
  }
  watcher_.join();
  remove_stale_socket(uapi::socket_path(ifname_));
  // Its last lines are in the ending's description; the file is done with.
  output_.remove();
}

bool UserspaceDevice::wait_for_exit(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return exit_seen_.wait_for(lock, wait, [this] { return has_exited_; });
}

bool UserspaceDevice::mark_started() {
  const std::lock_guard lock(mutex_);
  if (has_exited_) return false;
  ending_is_ours_ = false;
  return true;
}

std::string UserspaceDevice::ending_description() const {
  const std::lock_guard lock(mutex_);
  const std::string output = output_tail_.text();
  if (output.empty()) return "(" + ending_ + ")";
  return fmt::format("({}); its last output: {}", ending_, debug_quote(output));
}

// Everything written to the output file since the last read.
void UserspaceDevice::read_output() {
  output_.read_new([this](std::string_view text) {
    const std::lock_guard lock(mutex_);
    output_tail_.append(text);
  });
}

void UserspaceDevice::watch() {
  // Only waiting here, unlocked: the process is changed under the lock alone.
  while (true) {
    std::array<pollfd, 2> watched{pollfd{process_.pidfd(), POLLIN, 0}, pollfd{output_.event_fd(), POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[1].revents != 0) read_output();
    if (watched[0].revents != 0) break;
  }
  // What it wrote before its end.
  read_output();
  output_.close();
  bool ours = false;
  {
    const std::lock_guard lock(mutex_);
    auto status = process_.reap();
    ending_ = status ? status->display() : "its status is unknown: " + status.error().display();
    has_exited_ = true;
    ours = ending_is_ours_;
  }
  exit_seen_.notify_all();
  if (!ours) {
    ORVANEL_ERROR(log_target, "wireguard-go serving interface {} exited unexpectedly {}", ifname_,
                  ending_description());
  }
}

}  // namespace orvanel_nuvrel::detail
