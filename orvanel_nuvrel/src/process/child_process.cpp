#include "process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace orvanel_nuvrel::detail {

ChildFailure ChildFailure::time_limit_passed(std::chrono::milliseconds limit) {
  // ETIMEDOUT alone does not mark a passed limit: timed_out() looks at `exceeded_limit`, so a
  // system call that fails with ETIMEDOUT is still reported as a system error.
  ChildFailure failure(OsError{ETIMEDOUT});
  failure.exceeded_limit = limit;
  return failure;
}

std::string ChildFailure::describe(std::string_view program) const {
  if (!exceeded_limit) return os_error().display();
  return fmt::format("{} did not finish within {} and was stopped", program, limit_text(*exceeded_limit));
}

std::string limit_text(std::chrono::milliseconds limit) {
  // 30000 ms gives "30 s", while 1500 ms stays "1500 ms" and is not rounded.
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

WireGuardApiError command_failure(std::string_view program, const ChildFailure& failure) {
  if (failure.timed_out()) return WireGuardApiError::command_stopped(failure.describe(program));
  return WireGuardApiError::command_execution_failed(failure.os_error());
}

namespace {

OsError os_error(int code) { return OsError{code}; }

// What is left of the time until `deadline`, for poll: 0 once it passed.
int milliseconds_until(SteadyClock::time_point deadline) {
  const auto now = SteadyClock::now();
  if (deadline <= now) return 0;
  // Rounded up, so 0.4 ms left gives 1. Callers take 0 to mean that the deadline has passed, and
  // rounding down would make them give up early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  // The cap keeps the value within an int. A poll may therefore time out before a very distant
  // deadline, so callers check the clock again afterwards.
  return static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// Writes to the non-blocking `fd` until all is written or `deadline`
// passes (ETIMEDOUT), with SIGPIPE blocked for this thread only; a SIGPIPE
// raised by the write is taken off the pending set before the mask is
// restored, so a reader that went away shows up as EPIPE and nothing else.
// Returns 0 or an error number.
int write_without_sigpipe(int fd, std::string_view data, SteadyClock::time_point deadline) {
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  // Noted before any write: a SIGPIPE that was already pending belongs to someone else and must
  // not be consumed below.
  const bool already_pending = ::sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask);

  int error = 0;
  while (!data.empty()) {
    // May take only part of the data; the rest stays in `data` for the next round.
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written >= 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    // EAGAIN means the pipe is full, and only then does the loop go on to wait for room.
    if (errno != EAGAIN) {
      error = errno;
      break;
    }
    pollfd watched{fd, POLLOUT, 0};
    const int timeout = milliseconds_until(deadline);
    // Gives up only when the clock confirms it. Any other outcome of poll, an error or a closed
    // reader included, leads back to write, which reports the actual state.
    if (timeout == 0 || (::poll(&watched, 1, timeout) == 0 && milliseconds_until(deadline) == 0)) {
      error = ETIMEDOUT;
      break;
    }
  }
  if (error == EPIPE && !already_pending) {
    const timespec no_wait{};
    // The zero timeout makes this a poll for the pending signal: it takes the SIGPIPE if there is
    // one, returns at once if not, and repeats only when interrupted.
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  return error;
}

// One read from a ready pipe into `sink`; the end of the stream closes it.
std::expected<void, OsError> read_some(UniqueFd& fd, std::string& sink, std::array<char, 4096>& buffer) {
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return {};
    return std::unexpected(OsError::last());
  }
  if (got == 0) {
    fd.reset();
  } else {
    sink.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return {};
}

// Takes what the pipe holds now, without waiting for more, and closes it.
std::expected<void, OsError> drain_now(UniqueFd& fd, std::string& sink, std::array<char, 4096>& buffer) {
  if (!fd) return {};
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(OsError::last());
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) return std::unexpected(OsError::last());
    break;
  }
  fd.reset();
  return {};
}

}  // namespace

ChildProcess::Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                       ChildStdin stdin_mode, ChildOutput output_mode,
                                                       std::chrono::milliseconds time_limit) {
  SpawnPlan plan;
  plan.program = program;
  plan.search_path = true;
  plan.arguments.reserve(args.size() + 1);
  // The program's name doubles as argv[0], so the caller's arguments start at argv[1].
  plan.arguments.push_back(program);
  plan.arguments.insert(plan.arguments.end(), args.begin(), args.end());
  UniqueFd parent_stdin, parent_stdout, parent_stderr;
  // The child's ends; closed in the daemon as soon as the child runs.
  UniqueFd child_stdin, child_stdout, child_stderr;

  if (stdin_mode == ChildStdin::Pipe) {
    auto pipe = make_child_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    // The first end of a pipe is for reading and the second for writing. The child therefore gets
    // the first one here, but the second one for its output streams below.
    child_stdin = std::move(pipe->first);
    parent_stdin = std::move(pipe->second);
    // Written with a deadline: a command that stops reading cannot hold us.
    if (::fcntl(parent_stdin.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(OsError::last());
    plan.input = StandardStream::from(child_stdin.get());
  }
  if (output_mode == ChildOutput::Capture) {
    auto out = make_child_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_child_pipe();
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
  // The constructor starts the clock, so time spent creating pipes and starting the process does
  // not count against the limit.
  return ChildProcess(std::move(*process), std::move(parent_stdin), std::move(parent_stdout), std::move(parent_stderr),
                      time_limit);
}

ChildProcess::Outcome<CapturedOutput> ChildProcess::run_captured(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 std::chrono::milliseconds time_limit) {
  auto child = spawn(program, args, ChildStdin::Null, ChildOutput::Capture, time_limit);
  if (!child) return std::unexpected(child.error());
  return child->wait_with_output();
}

// The deadline moves along unchanged, so moving the object does not give the command more time.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::move(other.process_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      time_limit_(other.time_limit_),
      deadline_(other.deadline_) {}

ChildProcess::~ChildProcess() {
  // Closing our ends first lets a child blocked on a pipe finish.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // A negative pid means there is no child left to wait for.
  if (process_.pid() < 0) return;
  // Can block until the deadline. Killing the group after that ensures the reap below has an exit
  // to collect.
  if (!process_.wait_for_exit(deadline_)) process_.kill_group();
  (void)process_.reap();
}

ChildFailure ChildProcess::stop_at_time_limit() {
  // The kill comes first, since a child that is still running would keep the reap waiting.
  process_.kill_group();
  (void)process_.reap();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  return ChildFailure::time_limit_passed(time_limit_);
}

ChildProcess::Outcome<> ChildProcess::write_stdin(std::string_view data) {
  // Reached when the child was started without an input pipe, or when the pipe has been closed
  // since.
  if (!stdin_) return std::unexpected(os_error(EBADF));
  const int error = write_without_sigpipe(stdin_.get(), data, deadline_);
  if (error == ETIMEDOUT) return std::unexpected(stop_at_time_limit());
  // The child is left running here, so after EPIPE a caller can still wait for it and learn its
  // exit status.
  if (error != 0) return std::unexpected(os_error(error));
  return {};
}

ChildProcess::Outcome<CapturedOutput> ChildProcess::wait_with_output() {
  stdin_.reset();
  std::string out_bytes, err_bytes;
  struct Stream {
    UniqueFd* fd;
    std::string* sink;
  };
  std::array<Stream, 2> streams{Stream{&stdout_, &out_bytes}, Stream{&stderr_, &err_bytes}};
  std::array<char, 4096> buffer{};
  // Both streams are drained together so that a child filling one pipe
  // while we block on the other cannot deadlock. The child's exit ends the
  // wait: a process it left behind outside its group (setsid) may hold the
  // pipes open for ever, so the command's end is its own exit, not the
  // pipes' end.
  while (stdout_ || stderr_) {
    std::array<pollfd, 3> polled{};
    nfds_t count = 0;
    std::array<Stream*, 3> polled_streams{};
    for (auto& stream : streams) {
      if (!*stream.fd) continue;
      polled[count] = pollfd{stream.fd->get(), POLLIN, 0};
      polled_streams[count] = &stream;
      ++count;
    }
    polled[count++] = pollfd{process_.pidfd(), POLLIN, 0};
    const int timeout = milliseconds_until(deadline_);
    if (timeout == 0) return std::unexpected(stop_at_time_limit());
    const int ready = ::poll(polled.data(), count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    bool child_exited = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      if (polled_streams[i] == nullptr) {
        child_exited = true;
        continue;
      }
      if (auto read = read_some(*polled_streams[i]->fd, *polled_streams[i]->sink, buffer); !read)
        return std::unexpected(read.error());
    }
    if (child_exited) {
      // What is left of its group goes; what the child wrote before its
      // exit is in the pipes already and is taken without waiting.
      process_.kill_group();
      for (auto& stream : streams) {
        if (auto drained = drain_now(*stream.fd, *stream.sink, buffer); !drained)
          return std::unexpected(drained.error());
      }
    }
  }
  if (!process_.wait_for_exit(deadline_)) return std::unexpected(stop_at_time_limit());
  auto status = process_.reap();
  if (!status) return std::unexpected(status.error());
  return CapturedOutput{*status, std::move(out_bytes), std::move(err_bytes)};
}

// Does not read captured output: a child that fills its pipe would block until the time limit, so
// captured commands need wait_with_output.
ChildProcess::Outcome<ExitStatus> ChildProcess::wait() {
  stdin_.reset();
  if (!process_.wait_for_exit(deadline_)) return std::unexpected(stop_at_time_limit());
  auto status = process_.reap();
  if (!status) return std::unexpected(status.error());
  return *status;
}

}  // namespace orvanel_nuvrel::detail
