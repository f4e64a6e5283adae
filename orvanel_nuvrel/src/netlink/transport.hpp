#pragma once

// A channel of a transport, as the engine holds it for one exchange.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "orvanel_nuvrel/netlink_transport.hpp"

namespace orvanel_nuvrel::netlink {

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
