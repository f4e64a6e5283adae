#include "service/accept_loop.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/server_posix.h>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/unix_socket.hpp"
#include "service/logging/logging.hpp"

namespace kestrune::service {
namespace {

using Clock = std::chrono::steady_clock;
using base::UniqueFd;

constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Three bytes of payload length, one of type, one of flags and four of stream id.
constexpr std::size_t frame_header_size = 9;
constexpr unsigned char settings_frame_type = 4;
// A SETTINGS frame longer than this is left to gRPC to judge.
constexpr std::size_t settings_payload_peeked = 1024;
// A client that sent part of its handshake is looked at again after this.
constexpr auto partial_handshake_retry = std::chrono::milliseconds(50);
// Connections accepted in one go before the waiting handshakes are served.
constexpr int accepts_per_round = 64;

enum class Handshake : std::uint8_t { Complete, Incomplete, NotHttp2, Closed };

// Looks at what the client sent without taking it, so that gRPC reads the
// same bytes.
Handshake peek_handshake(int fd) {
  // Room for 24 + 9 + 1024 = 1057 bytes, the longest handshake that is waited for in full.
  std::array<unsigned char, client_preface.size() + frame_header_size + settings_payload_peeked> bytes{};
  const ssize_t received = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (received < 0) return errno == EAGAIN || errno == EINTR ? Handshake::Incomplete : Handshake::Closed;
  if (received == 0) return Handshake::Closed;
  const auto size = static_cast<std::size_t>(received);
  // Compares only what has arrived: five correct bytes leave the client Incomplete, while a wrong
  // first byte settles the matter at once.
  const auto compared = std::min(size, client_preface.size());
  if (std::memcmp(bytes.data(), client_preface.data(), compared) != 0) return Handshake::NotHttp2;
  if (size < client_preface.size() + frame_header_size) return Handshake::Incomplete;
  const unsigned char* header = bytes.data() + client_preface.size();
  if (header[3] != settings_frame_type) return Handshake::NotHttp2;
  // The length is big-endian. Bytes 0, 0, 18 give 18, so the handshake is Complete from 24 + 9 +
  // 18 = 51 bytes on.
  const std::size_t length = (std::size_t{header[0]} << 16) | (std::size_t{header[1]} << 8) | header[2];
  if (length > settings_payload_peeked) return Handshake::Complete;
  return size >= client_preface.size() + frame_header_size + length ? Handshake::Complete : Handshake::Incomplete;
}

// Errors after which the loop carries on. One not listed here makes run() return, which ends
// accepting for good.
bool transient_accept_error(int error) {
  switch (error) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

std::string refusal_reason(ConnectionTable::Verdict verdict, ConnectionTable& table, uid_t uid) {
  const auto& limits = table.limits();
  switch (verdict) {
    case ConnectionTable::Verdict::UserFull:
      return fmt::format("user {} holds {} connections, the most one user may hold", uid, table.held_by(uid));
    case ConnectionTable::Verdict::OtherUsersFull:
      // With `everyone` at 100 and `other_users` at 90, the text says that 10 are kept for root.
      return fmt::format(
          "users other than root hold {} connections, the most they may hold together ({} are kept "
          "for root)",
          table.held_by_other_users(), limits.everyone - limits.other_users);
    case ConnectionTable::Verdict::Full:
      return fmt::format("the daemon holds {} connections, all that its descriptor limit leaves", table.held());
    case ConnectionTable::Verdict::Admit: break;
  }
  return "admitted";
}

// One WARN line per period at most, so that a flood of connections does not
// flood the log.
class RefusalReport {
 public:
  // Refusals at 0, 3, 7 and 12 seconds give lines at 0 and 12, the second with "2 more". `last_`
  // moves only when a line is written, so a steady flood is still reported once per period.
  void refused(std::string reason, uid_t uid) {
    const auto now = Clock::now();
    if (last_ && now - *last_ < refusal_report_period) {
      ++unreported_;
      return;
    }
    if (unreported_ > 0) {
      SERVICE_WARN("Refused a connection from uid {}: {} ({} more refused since the last report)", uid, reason,
                   unreported_);
    } else {
      SERVICE_WARN("Refused a connection from uid {}: {}", uid, reason);
    }
    last_ = now;
    unreported_ = 0;
  }

 private:
  std::optional<Clock::time_point> last_;
  std::size_t unreported_ = 0;
};

// `deadline` is set once on admission and never extended, so a client cannot gain time by sending
// slowly; `next_look` moves on after each partial look.
struct Pending {
  UniqueFd connection;
  Clock::time_point deadline;
  Clock::time_point next_look;
};

class AcceptLoop {
 public:
  AcceptLoop(int listener, grpc::Server& server, ConnectionTable& table)
      : listener_(listener), server_(server), table_(table) {}

  std::expected<void, std::string> run() {
    std::vector<pollfd> watched;
    std::vector<std::size_t> watched_pending;
    while (true) {
      const auto now = Clock::now();
      drop_expired(now);
      watched.clear();
      watched_pending.clear();
      // During a pause the listener is left out, since a waiting connection would keep it readable
      // and make poll return at once.
      if (now >= accept_pause_until_) watched.push_back({listener_, POLLIN, 0});
      for (std::size_t index = 0; index < pending_.size(); ++index) {
        // Peeked bytes stay in the socket and keep it readable, so polling a partial handshake
        // before its next look would spin.
        if (pending_[index].next_look > now) continue;
        watched.push_back({pending_[index].connection.get(), POLLIN, 0});
        watched_pending.push_back(index);
      }
      if (::poll(watched.data(), watched.size(), poll_timeout(now)) < 0 && errno != EINTR) {
        return std::unexpected(base::os_error_text(errno));
      }
      // This is 1 with the listener in slot 0 and 0 during a pause, so subtracting it turns a slot
      // into a position in `watched_pending`.
      const std::size_t first_pending = watched.size() - watched_pending.size();
      for (std::size_t slot = first_pending; slot < watched.size(); ++slot) {
        if (watched[slot].revents != 0) look_at(pending_[watched_pending[slot - first_pending]]);
      }
      // Erasing shifts the indices held in `watched_pending`, so it waits until all slots are
      // handled. look_at marks a finished entry by leaving its connection empty.
      std::erase_if(pending_, [](const Pending& pending) { return !pending.connection; });
      if (first_pending == 1 && watched[0].revents != 0) {
        if (auto accepted = accept_some(); !accepted) return accepted;
      }
    }
  }

 private:
  int poll_timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
    if (now < accept_pause_until_) consider(accept_pause_until_);
    for (const auto& pending : pending_) {
      consider(pending.deadline);
      // A look that is already due needs no timer, because its socket is in the poll set.
      if (pending.next_look > now) consider(pending.next_look);
    }
    if (!next) return -1;
    // Rounded up, since 0.4 ms cut to 0 would make poll return again and again until the time
    // comes.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
  }

  void drop_expired(Clock::time_point now) {
    const auto expired = std::erase_if(pending_, [&](const Pending& pending) { return pending.deadline <= now; });
    if (expired > 0) {
      SERVICE_DEBUG("Closed {} connections that did not complete the HTTP/2 handshake within {} s", expired,
                    handshake_deadline.count());
    }
  }

  // Either sets a time for another look or empties the entry. release() gives the descriptor up to
  // gRPC, so the later erase does not close it.
  void look_at(Pending& pending) {
    switch (peek_handshake(pending.connection.get())) {
      case Handshake::Incomplete: pending.next_look = Clock::now() + partial_handshake_retry; return;
      case Handshake::Closed: pending.connection.reset(); return;
      // gRPC answers what is not HTTP/2 as it always does.
      case Handshake::NotHttp2:
      case Handshake::Complete: grpc::AddInsecureChannelFromFd(&server_, pending.connection.release()); return;
    }
  }

  // Goes on until accept4 fails, with EAGAIN once nobody is waiting. The listener must be
  // non-blocking, or the call after the last connection would hold up the pending handshakes.
  std::expected<void, std::string> accept_some() {
    for (int round = 0; round < accepts_per_round; ++round) {
      UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!connection) {
        const int error = errno;
        if (!transient_accept_error(error)) return std::unexpected(base::os_error_text(error));
        // Out of descriptors or memory: give the running calls a moment.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          accept_pause_until_ = Clock::now() + std::chrono::milliseconds(100);
        }
        return {};
      }
      admit(std::move(connection));
    }
    return {};
  }

  void admit(UniqueFd connection) {
    const auto peer = base::peer_credentials(connection.get());
    if (!peer) return;
    if (const auto verdict = table_.admit(peer->uid); verdict != ConnectionTable::Verdict::Admit) {
      refusals_.refused(refusal_reason(verdict, table_, peer->uid), peer->uid);
      return;
    }
    table_.track(connection.get(), peer->uid);
    const auto now = Clock::now();
    pending_.push_back({std::move(connection), now + handshake_deadline, now});
  }

  const int listener_;
  grpc::Server& server_;
  ConnectionTable& table_;
  std::vector<Pending> pending_;
  // Starts at the clock's epoch, which has passed, so accepting is not paused at first.
  Clock::time_point accept_pause_until_{};
  RefusalReport refusals_;
};

}  // namespace

std::expected<void, std::string> accept_connections(int listener, grpc::Server& server, ConnectionTable& table) {
  return AcceptLoop(listener, server, table).run();
}

}  // namespace kestrune::service
