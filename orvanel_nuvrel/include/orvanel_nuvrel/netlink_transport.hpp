#pragma once

// The seam between the netlink request engine and the kernel. The engine
// drives a Transport through one channel per operation: open (socket and
// connect), then for each exchange one send and as many receives as the
// replies need, and close. The kernel transport does this with netlink
// sockets; tests hand the library a scripted one instead.

#include <atomic>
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

  // The WireGuard family id the kernel behind this transport gave, 0 while
  // none is known. Kept so that not every message asks the controller
  // again; the engine forgets it when the kernel no longer knows that id.
  std::uint16_t known_wireguard_family() const { return wireguard_family_.load(std::memory_order_relaxed); }
  void remember_wireguard_family(std::uint16_t family_id) {
    wireguard_family_.store(family_id, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint16_t> wireguard_family_{0};
};

// The transport that talks to the running kernel.
Transport& kernel_transport();

}  // namespace orvanel_nuvrel::netlink
