#include "userspace/device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/uapi.hpp"
#include "spawn_settings.hpp"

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

// Standard input and output on /dev/null (the device's own log is not
// kept), every other descriptor closed even if a library forgot
// close-on-exec, no blocked signal and default dispositions.
int prepare_spawn(SpawnFileActions& files, SpawnAttributes& attributes) {
  if (int rc = ::posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
  if (int rc = ::posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO)) return rc;
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1)) return rc;
  return reset_child_signals(attributes.attributes);
}

// Only the search path is passed on; wireguard-go needs nothing else.
std::vector<std::string> clean_environment() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")};
}

std::expected<pid_t, WireGuardApiError> spawn_device(const std::string& program, const std::string& ifname) {
  SpawnFileActions files;
  SpawnAttributes attributes;
  if (int rc = prepare_spawn(files, attributes))
    return std::unexpected(WireGuardApiError::command_execution_failed(OsError{rc}));
  std::vector<std::string> args = {"wireguard-go", "-f", ifname};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = clean_environment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes, argv.data(), envp.data()))
    return std::unexpected(WireGuardApiError::command_execution_failed(OsError{rc}));
  return pid;
}

bool socket_answers(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// True once the child has exited (it is not reaped here).
bool has_exited(int pidfd, std::chrono::milliseconds wait) {
  pollfd polled{pidfd, POLLIN, 0};
  const int ready = ::poll(&polled, 1, static_cast<int>(wait.count()));
  return ready > 0;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A socket file the dead child left behind answers nobody; one that still
// answers belongs to another process serving the name and stays.
void remove_stale_socket(const std::string& path) {
  if (!socket_answers(path)) ::unlink(path.c_str());
}

int send_signal(int pidfd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

}  // namespace

std::expected<std::unique_ptr<UserspaceDevice>, WireGuardApiError> UserspaceDevice::start(const std::string& program,
                                                                                          std::string ifname) {
  if (auto directory = ensure_socket_directory(); !directory) return std::unexpected(directory.error());
  const std::string socket = uapi::socket_path(ifname);
  auto pid = spawn_device(program, ifname);
  if (!pid) return std::unexpected(pid.error());
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!pidfd) {
    const OsError error = OsError::last();
    ::kill(*pid, SIGKILL);
    reap(*pid);
    return std::unexpected(WireGuardApiError::command_execution_failed(error));
  }
  ORVANEL_DEBUG(log_target, "wireguard-go started for interface {} (pid {})", ifname, *pid);

  const auto deadline = Clock::now() + socket_wait_timeout;
  while (!socket_answers(socket)) {
    if (has_exited(pidfd.get(), socket_poll_interval)) {
      const ExitStatus status(reap(*pid));
      remove_stale_socket(socket);
      return std::unexpected(
          setup_error(fmt::format("wireguard-go serving interface {} exited before opening its control socket ({})",
                                  ifname, status.display())));
    }
    if (Clock::now() >= deadline) {
      send_signal(pidfd.get(), SIGKILL);
      reap(*pid);
      remove_stale_socket(socket);
      return std::unexpected(setup_error(fmt::format(
          "wireguard-go opened no control socket for interface {} within {} ms", ifname, socket_wait_timeout.count())));
    }
  }
  ORVANEL_DEBUG(log_target, "wireguard-go for interface {} accepts connections on {}", ifname, socket);
  std::unique_ptr<UserspaceDevice> device(new UserspaceDevice(std::move(ifname), *pid, std::move(pidfd)));
  device->watcher_ = std::thread([raw = device.get()] { raw->watch(); });
  return device;
}

UserspaceDevice::UserspaceDevice(std::string ifname, pid_t pid, UniqueFd pidfd)
    : ifname_(std::move(ifname)), pid_(pid), pidfd_(std::move(pidfd)) {}

UserspaceDevice::~UserspaceDevice() { end(SIGTERM, std::chrono::milliseconds{1'000}); }

bool UserspaceDevice::exited() const {
  const std::lock_guard lock(mutex_);
  return wait_status_.has_value();
}

void UserspaceDevice::expect_exit() {
  const std::lock_guard lock(mutex_);
  ending_is_ours_ = true;
}

void UserspaceDevice::stop(std::chrono::milliseconds grace) { end(0, grace); }

void UserspaceDevice::end(int signal_number, std::chrono::milliseconds grace) {
  if (!watcher_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    ending_is_ours_ = true;
    if (!wait_status_ && signal_number != 0) send_signal(pidfd_.get(), signal_number);
    if (!exit_seen_.wait_for(lock, grace, [this] { return wait_status_.has_value(); })) {
      // Not logged from the destructor, which may run after the logger is gone.
      if (signal_number == 0) {
        ORVANEL_DEBUG(log_target, "wireguard-go for interface {} still runs after {} ms; killing it", ifname_,
                      grace.count());
      }
      send_signal(pidfd_.get(), SIGKILL);
      exit_seen_.wait_for(lock, kill_wait, [this] { return wait_status_.has_value(); });
    }
  }
  watcher_.join();
  remove_stale_socket(uapi::socket_path(ifname_));
}

void UserspaceDevice::watch() {
  while (!has_exited(pidfd_.get(), std::chrono::milliseconds{-1})) {
  }
  const int status = reap(pid_);
  bool ours = false;
  {
    const std::lock_guard lock(mutex_);
    wait_status_ = status;
    ours = ending_is_ours_;
  }
  exit_seen_.notify_all();
  if (!ours) {
    ORVANEL_ERROR(log_target, "wireguard-go serving interface {} exited unexpectedly ({})", ifname_,
                  ExitStatus(status).display());
  }
}

}  // namespace orvanel_nuvrel::detail
