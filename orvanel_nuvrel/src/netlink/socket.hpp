#pragma once

// Netlink sockets of the running kernel: an owned descriptor and the
// kernel transport's system calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "netlink/transport.hpp"

namespace orvanel_nuvrel::netlink {

// Owns one file descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol), left unbound and
// connected to the kernel (pid 0, no groups).
std::expected<UniqueFd, OpenFailure> open_netlink_socket(int protocol);

// One send()/recv() with flags 0, retried only when a signal interrupts it.
std::expected<std::size_t, int> send_datagram(int fd, std::span<const std::uint8_t> bytes);
std::expected<std::size_t, int> receive_datagram(int fd, std::span<std::uint8_t> buffer);

}  // namespace orvanel_nuvrel::netlink
