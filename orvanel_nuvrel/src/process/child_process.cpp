#include "process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace orvanel_nuvrel::detail {
namespace {

OsError os_error(int code) { return OsError{code}; }

// Both ends close-on-exec and above the standard descriptors, so that the
// child's dup2 onto 0, 1 and 2 can never clobber another pipe end.
std::expected<std::pair<UniqueFd, UniqueFd>, OsError> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(OsError::last());
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(OsError::last());
    end = UniqueFd(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

// Writes with SIGPIPE blocked for this thread only; a SIGPIPE raised by the
// write is taken off the pending set before the mask is restored, so a
// reader that went away shows up as EPIPE and nothing else.
std::expected<void, OsError> write_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  const bool already_pending = ::sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask);

  int error = 0;
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  if (error == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (error != 0) return std::unexpected(os_error(error));
  return {};
}

}  // namespace

ChildProcess::Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                       ChildStdin stdin_mode, ChildOutput output_mode) {
  SpawnPlan plan;
  plan.program = program;
  plan.search_path = true;
  plan.arguments.reserve(args.size() + 1);
  plan.arguments.push_back(program);
  plan.arguments.insert(plan.arguments.end(), args.begin(), args.end());
  UniqueFd parent_stdin, parent_stdout, parent_stderr;
  // The child's ends; closed in the daemon as soon as the child runs.
  UniqueFd child_stdin, child_stdout, child_stderr;

  if (stdin_mode == ChildStdin::Pipe) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    child_stdin = std::move(pipe->first);
    parent_stdin = std::move(pipe->second);
    plan.input = StandardStream::from(child_stdin.get());
  }
  if (output_mode == ChildOutput::Capture) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    parent_stdout = std::move(out->first);
    child_stdout = std::move(out->second);
    parent_stderr = std::move(err->first);
    child_stderr = std::move(err->second);
    plan.output = StandardStream::from(child_stdout.get());
    plan.error = StandardStream::from(child_stderr.get());
  }

  auto process = SupervisedProcess::spawn(plan);
  if (!process) return std::unexpected(process.error());
  return ChildProcess(std::move(*process), std::move(parent_stdin), std::move(parent_stdout), std::move(parent_stderr));
}

ChildProcess::Result<CapturedOutput> ChildProcess::run_captured(const std::string& program,
                                                                const std::vector<std::string>& args) {
  auto child = spawn(program, args, ChildStdin::Null, ChildOutput::Capture);
  if (!child) return std::unexpected(child.error());
  return child->wait_with_output();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::move(other.process_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess::~ChildProcess() {
  // Closing our ends first lets a child blocked on a pipe finish.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (process_.pid() >= 0) (void)process_.reap();
}

ChildProcess::Result<> ChildProcess::write_stdin(std::string_view data) {
  if (!stdin_) return std::unexpected(os_error(EBADF));
  return write_without_sigpipe(stdin_.get(), data);
}

ChildProcess::Result<CapturedOutput> ChildProcess::wait_with_output() {
  stdin_.reset();
  std::string out_bytes, err_bytes;
  struct Stream {
    UniqueFd* fd;
    std::string* sink;
  };
  std::array<Stream, 2> streams{Stream{&stdout_, &out_bytes}, Stream{&stderr_, &err_bytes}};
  std::array<char, 4096> buffer{};
  // Both streams are drained together so that a child filling one pipe
  // while we block on the other cannot deadlock.
  while (stdout_ || stderr_) {
    std::array<pollfd, 2> polled{};
    nfds_t count = 0;
    std::array<Stream*, 2> polled_streams{};
    for (auto& stream : streams) {
      if (!*stream.fd) continue;
      polled[count] = pollfd{stream.fd->get(), POLLIN, 0};
      polled_streams[count] = &stream;
      ++count;
    }
    if (::poll(polled.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      const ssize_t got = ::read(polled[i].fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(OsError::last());
      }
      if (got == 0) {
        polled_streams[i]->fd->reset();
      } else {
        polled_streams[i]->sink->append(buffer.data(), static_cast<std::size_t>(got));
      }
    }
  }
  auto status = process_.reap();
  if (!status) return std::unexpected(status.error());
  return CapturedOutput{*status, std::move(out_bytes), std::move(err_bytes)};
}

ChildProcess::Result<ExitStatus> ChildProcess::wait() {
  stdin_.reset();
  return process_.reap();
}

}  // namespace orvanel_nuvrel::detail
