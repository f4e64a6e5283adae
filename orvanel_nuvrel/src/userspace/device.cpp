#include "userspace/device.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// Standard input and output on /dev/null (the device's own log is not
// kept), only the search path in its environment.
std::expected<SupervisedProcess, WireGuardApiError> spawn_device(const std::string& program,
                                                                 const std::string& ifname) {
  SpawnPlan plan;
  plan.program = program;
  plan.arguments = {"wireguard-go", "-f", ifname};
  plan.environment = clean_environment();
  plan.input = StandardStream::null();
  plan.output = StandardStream::null();
  plan.error = StandardStream::null();
  auto process = SupervisedProcess::spawn(plan);
  if (!process) return std::unexpected(WireGuardApiError::command_execution_failed(process.error()));
  return std::move(*process);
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

// A socket file the dead child left behind answers nobody; one that still
// answers belongs to another process serving the name and stays.
void remove_stale_socket(const std::string& path) {
  if (!socket_answers(path)) ::unlink(path.c_str());
}

}  // namespace

std::expected<std::unique_ptr<UserspaceDevice>, WireGuardApiError> UserspaceDevice::start(const std::string& program,
                                                                                          std::string ifname) {
  if (auto directory = ensure_socket_directory(); !directory) return std::unexpected(directory.error());
  const std::string socket = uapi::socket_path(ifname);
  auto process = spawn_device(program, ifname);
  if (!process) return std::unexpected(process.error());
  ORVANEL_DEBUG(log_target, "wireguard-go started for interface {} (pid {})", ifname, process->pid());

  const auto deadline = Clock::now() + socket_wait_timeout;
  while (!socket_answers(socket)) {
    if (process->wait_for_exit(Clock::now() + socket_poll_interval)) {
      const auto status = process->reap();
      remove_stale_socket(socket);
      if (!status) return std::unexpected(WireGuardApiError::command_execution_failed(status.error()));
      return std::unexpected(
          setup_error(fmt::format("wireguard-go serving interface {} exited before opening its control socket ({})",
                                  ifname, status->display())));
    }
    if (Clock::now() >= deadline) {
      process->kill_group();
      (void)process->reap();
      remove_stale_socket(socket);
      return std::unexpected(setup_error(fmt::format(
          "wireguard-go opened no control socket for interface {} within {} ms", ifname, socket_wait_timeout.count())));
    }
  }
  ORVANEL_DEBUG(log_target, "wireguard-go for interface {} accepts connections on {}", ifname, socket);
  std::unique_ptr<UserspaceDevice> device(new UserspaceDevice(std::move(ifname), std::move(*process)));
  device->watcher_ = std::thread([raw = device.get()] { raw->watch(); });
  return device;
}

UserspaceDevice::UserspaceDevice(std::string ifname, SupervisedProcess process)
    : ifname_(std::move(ifname)), pid_(process.pid()), process_(std::move(process)) {}

UserspaceDevice::~UserspaceDevice() { end(SIGTERM, std::chrono::milliseconds{1'000}); }

bool UserspaceDevice::exited() const {
  const std::lock_guard lock(mutex_);
  return has_exited_;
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
}

void UserspaceDevice::watch() {
  // Only waiting here, unlocked: the process is changed under the lock alone.
  process_.wait_for_exit(SteadyClock::time_point::max());
  std::string ending;
  bool ours = false;
  {
    const std::lock_guard lock(mutex_);
    auto status = process_.reap();
    ending = status ? status->display() : "its status is unknown: " + status.error().display();
    has_exited_ = true;
    ours = ending_is_ours_;
  }
  exit_seen_.notify_all();
  if (!ours) ORVANEL_ERROR(log_target, "wireguard-go serving interface {} exited unexpectedly ({})", ifname_, ending);
}

}  // namespace orvanel_nuvrel::detail
