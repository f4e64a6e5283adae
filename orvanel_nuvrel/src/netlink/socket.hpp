#pragma once

// Netlink sockets of the running kernel: an owned descriptor and the
// kernel transport's system calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/unique_fd.hpp"
#include "netlink/transport.hpp"

namespace orvanel_nuvrel::netlink {

// How long a receive waits for the kernel's next reply: replies come at
// once, so a kernel that does not answer fails the exchange (EAGAIN) instead
// of holding its thread for good.
inline constexpr std::chrono::milliseconds kernel_reply_limit{30'000};

// socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol), left unbound and
// connected to the kernel (pid 0, no groups), its receives bounded by
// `reply_limit`.
std::expected<kestrune::base::UniqueFd, OpenFailure> open_netlink_socket(
    int protocol, std::chrono::milliseconds reply_limit = kernel_reply_limit);

// A non-blocking, close-on-exec socket bound to the kernel's multicast
// `groups` of `protocol`, for events rather than replies. Its receive
// buffer is `receive_buffer_bytes` (past the system's default limit where
// the caller may go there), so that a burst of events fits.
std::expected<kestrune::base::UniqueFd, int> open_event_socket(int protocol, std::span<const unsigned int> groups,
                                                               int receive_buffer_bytes);

// One send()/recv() with flags 0, retried only when a signal interrupts it.
std::expected<std::size_t, int> send_datagram(int fd, std::span<const std::uint8_t> bytes);
std::expected<std::size_t, int> receive_datagram(int fd, std::span<std::uint8_t> buffer);

}  // namespace orvanel_nuvrel::netlink
