/*
 * Starts a child with posix_spawn, watches it through a pidfd and reaps it once. spawn() turns the
 * plan into file actions, attributes and pointer arrays, then opens the pidfd, and the object owns
 * both pid and pidfd from there. pid_ is the state the other methods test: it is positive while
 * the child is unreaped and -1 after a move or reap(), and then neither the destructor nor
 * kill_group() sends anything. Group kills come before waitpid, as the pid may be reused after it.
 */
#include "process/supervised_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "process/pidfd.hpp"
#include "process/spawn_settings.hpp"

extern char** environ;

namespace orvanel_nuvrel::detail {
namespace {

int add_stream(SpawnFileActions& files, const StandardStream& stream, int target, int null_flags) {
  switch (stream.kind) {
    case StandardStream::Kind::Inherited: return 0;
    case StandardStream::Kind::Null:
      return ::posix_spawn_file_actions_addopen(&files.actions, target, "/dev/null", null_flags, 0);
    // The actions run in order, so a plan with output from 5 and error from 1 would give stderr
    // the new stdout; hence the rule that fd is above 2.
    case StandardStream::Kind::Descriptor: return ::posix_spawn_file_actions_adddup2(&files.actions, stream.fd, target);
  }
  return EINVAL;
}

// Every descriptor above the standard three is closed in the child, even
// one a library opened without close-on-exec.
int prepare_files(SpawnFileActions& files, const SpawnPlan& plan) {
  if (int rc = add_stream(files, plan.input, STDIN_FILENO, O_RDONLY)) return rc;
  if (int rc = add_stream(files, plan.output, STDOUT_FILENO, O_WRONLY)) return rc;
  if (int rc = add_stream(files, plan.error, STDERR_FILENO, O_WRONLY)) return rc;
  // Must come last: the dup2 actions above still need their source descriptors open.
  return ::posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged; the final null
// ends the array as exec expects.
std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::expected<std::pair<UniqueFd, UniqueFd>, OsError> make_child_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(OsError::last());
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  // With 0 and 3 returned by pipe2, the read end moves to the lowest free number from 3 up, here
  // at least 4, and the write end stays.
  for (auto& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(OsError::last());
    end = UniqueFd(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

std::expected<SupervisedProcess, OsError> SupervisedProcess::spawn(const SpawnPlan& plan) {
  SpawnFileActions files;
  if (int rc = prepare_files(files, plan)) return std::unexpected(OsError{rc});
  SpawnAttributes attributes;
  if (int rc = prepare_child_state(attributes.attributes)) return std::unexpected(OsError{rc});

  const std::vector<char*> argv = pointers_to(plan.arguments);
  std::vector<char*> own_environment;
  if (plan.environment) own_environment = pointers_to(*plan.environment);
  // An empty but present environment gives the child no variables; only an absent one passes on
  // `environ`.
  char* const* envp = plan.environment ? own_environment.data() : environ;

  pid_t pid = -1;
  const int rc =
      plan.search_path
          ? ::posix_spawnp(&pid, plan.program.c_str(), &files.actions, &attributes.attributes, argv.data(), envp)
          : ::posix_spawn(&pid, plan.program.c_str(), &files.actions, &attributes.attributes, argv.data(), envp);
  if (rc != 0) return std::unexpected(OsError{rc});

  // The child is ours and unreaped, so its pid cannot have been reused yet.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    // Saved before kill and waitpid can change errno.
    const OsError error = OsError::last();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }
  return SupervisedProcess(pid, std::move(pidfd));
}

SupervisedProcess::SupervisedProcess(SupervisedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

SupervisedProcess::~SupervisedProcess() {
  if (pid_ < 0) return;
  kill_group();
  (void)reap();
}

bool SupervisedProcess::wait_for_exit(SteadyClock::time_point deadline) const {
  if (!pidfd_) return true;
  return wait_for_pidfd(pidfd_.get(), deadline);
}

void SupervisedProcess::signal(int signal_number) const {
  if (pidfd_) send_through_pidfd(pidfd_.get(), signal_number);
}

void SupervisedProcess::kill_group() const {
  if (pid_ < 0) return;
  signal(SIGKILL);
  // While the leader is unreaped its pid stays taken, so the group number
  // names only its own group.
  ::kill(-pid_, SIGKILL);
}

std::expected<ExitStatus, OsError> SupervisedProcess::reap() {
  if (pid_ < 0) return std::unexpected(OsError{ECHILD});
  // Waiting first lets the child finish by itself. The pid is also the group number
  // (prepare_child_state sets group 0), and the zombie holds it until waitpid, so the group kill
  // has to come in between.
  wait_for_exit(SteadyClock::time_point::max());
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  // Whatever waitpid said, this child is not ours to wait for again.
  pid_ = -1;
  pidfd_.reset();
  if (got < 0) return std::unexpected(OsError::last());
  return ExitStatus(status);
}

}  // namespace orvanel_nuvrel::detail
