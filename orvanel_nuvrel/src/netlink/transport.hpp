#pragma once

// The seam between the request engine and the kernel. The engine drives a
// Transport through one channel per exchange: open (socket and connect),
// one send, as many receives as the replies need, close. The kernel
// transport does this with netlink sockets; tests install a scripted one.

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

// The transport exchanges on this thread use: the kernel's unless a
// TransportOverride is alive on this thread.
Transport& active_transport();

// Routes this thread's exchanges through another transport while alive.
class TransportOverride {
 public:
  explicit TransportOverride(Transport& transport);
  ~TransportOverride();
  TransportOverride(const TransportOverride&) = delete;
  TransportOverride& operator=(const TransportOverride&) = delete;

 private:
  Transport* previous_;
};

// An open channel, closed when it goes out of scope.
class Channel {
 public:
  Channel(Transport& transport, int handle) : transport_(&transport), handle_(handle) {}
  ~Channel() { transport_->close(handle_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::expected<std::size_t, int> send(std::span<const std::uint8_t> bytes) { return transport_->send(handle_, bytes); }
  std::expected<std::size_t, int> receive(std::span<std::uint8_t> buffer) {
    return transport_->receive(handle_, buffer);
  }

 private:
  Transport* transport_;
  int handle_;
};

}  // namespace orvanel_nuvrel::netlink
