// The kernel transport: netlink sockets, one per exchange.

#include "netlink/socket.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace orvanel_nuvrel::netlink {

using kestrune::base::UniqueFd;

std::expected<UniqueFd, OpenFailure> open_netlink_socket(int protocol, std::chrono::milliseconds reply_limit) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
  if (!fd) return std::unexpected(OpenFailure{OpenFailure::Step::Socket, errno});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(reply_limit);
  const timeval limit{.tv_sec = static_cast<time_t>(seconds.count()),
                      .tv_usec = static_cast<suseconds_t>((reply_limit - seconds).count() * 1000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
    return std::unexpected(OpenFailure{OpenFailure::Step::Socket, errno});

  // An error reply echoes the whole request unless told otherwise: for a
  // request near the receive buffer's size or above (a device set with
  // thousands of allowed IPs) it would not fit, and the kernel's reason
  // would be lost to a truncated reply. With this the echo is the header
  // only. A kernel without the option keeps the old echo.
  const int header_only = 1;
  (void)::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &header_only, sizeof header_only);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  kernel.nl_pid = 0;
  kernel.nl_groups = 0;
  static_assert(sizeof kernel == 12);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
    return std::unexpected(OpenFailure{OpenFailure::Step::Connect, errno});
  }
  return fd;
}

std::expected<UniqueFd, int> open_event_socket(int protocol, std::span<const unsigned int> groups,
                                               int receive_buffer_bytes) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) return std::unexpected(errno);
  // Root may go past the system's default limit; anyone else gets that.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes, sizeof receive_buffer_bytes) != 0)
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return std::unexpected(errno);
  for (const unsigned int group : groups) {
    if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
      return std::unexpected(errno);
  }
  return fd;
}

std::expected<std::size_t, int> send_datagram(int fd, std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), 0);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> receive_datagram(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

namespace {

class KernelTransport final : public Transport {
 public:
  std::expected<int, OpenFailure> open(int protocol) override {
    auto fd = open_netlink_socket(protocol);
    if (!fd) return std::unexpected(fd.error());
    return fd->release();
  }
  std::expected<std::size_t, int> send(int channel, std::span<const std::uint8_t> bytes) override {
    return send_datagram(channel, bytes);
  }
  std::expected<std::size_t, int> receive(int channel, std::span<std::uint8_t> buffer) override {
    return receive_datagram(channel, buffer);
  }
  void close(int channel) noexcept override { UniqueFd{channel}.reset(); }
};

}  // namespace

Transport& kernel_transport() {
  static KernelTransport transport;
  return transport;
}

}  // namespace orvanel_nuvrel::netlink
