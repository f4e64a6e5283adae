// One exchange with a userspace WireGuard device over its control socket,
// and the two device operations built on it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/secret_string.hpp"
#include "base/unix_socket.hpp"
#include "netlink/socket.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/uapi.hpp"

namespace orvanel_nuvrel::uapi {
namespace {

using kestrune::base::UniqueFd;
using netlink::NetlinkTransportError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "orvanel_nuvrel::netlink";
// A get reply of a device with many peers and allowed IPs is a few MiB at
// most; a peer that sends more is not a WireGuard device.
constexpr std::size_t max_reply_size = 64u << 20;

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(NetlinkTransportError::socket_error(ETIMEDOUT));
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(NetlinkTransportError::socket_error(errno));
  }
}

// A device whose accept queue is full is waited for within the exchange's
// deadline, like one that is slow to answer.
Result<UniqueFd> connect_to(const std::string& path, Clock::time_point deadline) {
  auto fd = kestrune::base::connect_unix(path, deadline);
  if (!fd) return std::unexpected(NetlinkTransportError::socket_error(fd.error()));
  return std::move(*fd);
}

Result<void> send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN) {
      auto ready = wait_for(fd, POLLOUT, deadline);
      if (!ready) return ready;
    } else if (errno != EINTR) {
      return std::unexpected(NetlinkTransportError::socket_error(errno));
    }
  }
  return {};
}

// Wipes the bytes when the scope ends, whichever way it ends.
class WipedOnExit {
 public:
  WipedOnExit(void* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  explicit WipedOnExit(std::string& text) : WipedOnExit(text.data(), text.size()) {}
  ~WipedOnExit() { kestrune::base::wipe_bytes(bytes_, size_); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  void* bytes_;
  std::size_t size_;
};

// Appends without freeing an unwiped copy: a get reply holds the private key.
void append_wiping(std::string& reply, const char* bytes, std::size_t size) {
  if (reply.size() + size > reply.capacity()) {
    std::string larger;
    larger.reserve(std::max(2 * reply.capacity(), reply.size() + size));
    larger.append(reply);
    kestrune::base::wipe_bytes(reply.data(), reply.size());
    reply.swap(larger);
  }
  reply.append(bytes, size);
}

// Reads until the reply's closing blank line ("\n\n"), which is also where
// a reply that holds only "errno=N" ends.
Result<std::string> receive_reply(int fd, Clock::time_point deadline) {
  std::string reply;
  reply.reserve(64 * 1024);
  char buffer[16384];
  // The chunk on the stack holds reply bytes too.
  const WipedOnExit wiped_chunk(buffer, sizeof buffer);
  while (!(reply.ends_with("\n\n"))) {
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received > 0) {
      append_wiping(reply, buffer, static_cast<std::size_t>(received));
      if (reply.size() > max_reply_size)
        return std::unexpected(NetlinkTransportError::read_response("userspace reply too large"));
    } else if (received == 0) {
      return std::unexpected(NetlinkTransportError::read_response("userspace device closed the connection mid-reply"));
    } else if (errno == EAGAIN) {
      auto ready = wait_for(fd, POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
    } else if (errno != EINTR) {
      return std::unexpected(NetlinkTransportError::socket_error(errno));
    }
  }
  return reply;
}

}  // namespace

Result<std::string> exchange(const std::string& path, std::string_view request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto fd = connect_to(path, deadline);
  if (!fd) return std::unexpected(fd.error());
  auto sent = send_all(fd->get(), request, deadline);
  if (!sent) return std::unexpected(sent.error());
  return receive_reply(fd->get(), deadline);
}

Result<void> set_host(std::string_view ifname, const Host& host) {
  ORVANEL_DEBUG(log_target, "Writing userspace device configuration for interface {}", ifname);
  std::string request = set_request(host);
  const WipedOnExit wiped_request(request);
  auto reply = exchange(socket_path(ifname), request, exchange_timeout);
  if (!reply) return std::unexpected(reply.error());
  return read_set_reply(*reply);
}

Result<Host> get_host(std::string_view ifname) {
  ORVANEL_DEBUG(log_target, "Reading userspace device data for interface {}", ifname);
  auto reply = exchange(socket_path(ifname), get_request, exchange_timeout);
  if (!reply) return std::unexpected(reply.error());
  const WipedOnExit wiped_reply(*reply);
  return read_get_reply(*reply);
}

}  // namespace orvanel_nuvrel::uapi
