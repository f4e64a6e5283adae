#pragma once

// The seam between the netlink request engine and the kernel. The engine
// drives a Transport through one channel per exchange: open (socket and
// connect), one send, as many receives as the replies need, close. The
// kernel transport does this with netlink sockets; tests hand the library a
// scripted one instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace orvanel_nuvrel::netlink {

// Which step of opening a channel failed, and the error number it gave.
struct OpenFailure {
  enum class Step : std::uint8_t { Socket, Connect };
  Step step;
  int error_number;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // A connected channel for `protocol` (NETLINK_ROUTE, NETLINK_GENERIC),
  // identified by a non-negative handle until close().
  virtual std::expected<int, OpenFailure> open(int protocol) = 0;
  // Bytes accepted, or the error number.
  virtual std::expected<std::size_t, int> send(int channel, std::span<const std::uint8_t> bytes) = 0;
  // Bytes of one datagram written into `buffer`, or the error number.
  virtual std::expected<std::size_t, int> receive(int channel, std::span<std::uint8_t> buffer) = 0;
  virtual void close(int channel) noexcept = 0;
};

// The transport that talks to the running kernel.
Transport& kernel_transport();

}  // namespace orvanel_nuvrel::netlink
