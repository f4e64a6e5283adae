#pragma once

// A scripted stand-in for the kernel behind the netlink engine's transport
// seam. Each exchange takes the next script: how sending and receiving go,
// and which datagrams it delivers; a script that fails the opening is taken
// by the channel's opening instead. Everything the engine sends is
// recorded, per channel, and so is every close.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "netlink/transport.hpp"

namespace orvanel_nuvrel::netlink::testing {

using Bytes = std::vector<std::uint8_t>;

// One receive: a datagram, or a failure with an error number.
struct Receive {
  Bytes datagram;
  int error_number = 0;

  static Receive failure(int error_number) { return Receive{{}, error_number}; }
};

struct ChannelScript {
  std::optional<OpenFailure> open_failure;
  int send_error_number = 0;
  std::optional<std::size_t> reported_send_size;  // what send() says it sent; default: everything
  std::vector<Receive> receives;                  // past their end, receive() fails with EAGAIN
};

struct ChannelRecord {
  int protocol = 0;
  std::vector<Bytes> sent;
  std::size_t receives = 0;
  bool closed = false;
};

class FakeKernel final : public Transport {
 public:
  // The next exchange delivers these datagrams, one per receive.
  void answer(std::vector<Bytes> datagrams);
  void script(ChannelScript script);
  // The controller answers the WireGuard family lookup with `family_id`.
  void answer_family(std::uint16_t family_id);

  // Replays the scripts in a loop and keeps no records (benchmarks).
  void replay_forever() { replay_ = true; }

  const std::vector<ChannelRecord>& channels() const { return channels_; }
  // Every message sent, in order, across channels.
  std::vector<Bytes> sent() const;
  std::size_t open_channels() const;

  std::expected<int, OpenFailure> open(int protocol) override;
  std::expected<std::size_t, int> send(int channel, std::span<const std::uint8_t> bytes) override;
  std::expected<std::size_t, int> receive(int channel, std::span<std::uint8_t> buffer) override;
  void close(int channel) noexcept override;

 private:
  struct Live {
    ChannelScript script;
    std::size_t next_receive = 0;
  };
  ChannelScript next_script();

  std::deque<ChannelScript> scripts_;
  std::size_t next_script_ = 0;  // replay mode
  bool replay_ = false;
  std::vector<ChannelRecord> channels_;
  std::vector<Live> live_;
};

}  // namespace orvanel_nuvrel::netlink::testing
