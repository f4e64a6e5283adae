#include "fake_kernel.hpp"

#include <cerrno>
#include <cstring>

#include "wire.hpp"

namespace orvanel_nuvrel::netlink::testing {

void FakeKernel::answer(std::vector<Bytes> datagrams) {
  ChannelScript next;
  for (auto& datagram : datagrams) next.receives.push_back(Receive{std::move(datagram), 0});
  script(std::move(next));
}

void FakeKernel::script(ChannelScript script) { scripts_.push_back(std::move(script)); }

// Lookup reply and acknowledgement share one datagram, so a single receive delivers both.
void FakeKernel::answer_family(std::uint16_t family_id) { answer({datagram({controller_reply(family_id), ack()})}); }

std::vector<Bytes> FakeKernel::sent() const {
  std::vector<Bytes> all;
  for (const auto& channel : channels_) all.insert(all.end(), channel.sent.begin(), channel.sent.end());
  return all;
}

std::size_t FakeKernel::open_channels() const {
  std::size_t open = 0;
  for (const auto& channel : channels_) open += channel.closed ? 0 : 1;
  return open;
}

ChannelScript FakeKernel::next_script() {
  ChannelScript next;
  if (replay_) {
    if (scripts_.empty()) return next;
    next = scripts_[next_script_];
    next_script_ = (next_script_ + 1) % scripts_.size();
  } else if (!scripts_.empty()) {
    next = std::move(scripts_.front());
    scripts_.pop_front();
  }
  return next;
}

std::expected<int, OpenFailure> FakeKernel::open(int protocol) {
  // Only a script that fails the opening is taken here; any other is the
  // next exchange's, taken by its send.
  const ChannelScript* upcoming = scripts_.empty() ? nullptr : (replay_ ? &scripts_[next_script_] : &scripts_.front());
  if (upcoming != nullptr && upcoming->open_failure) return std::unexpected(*next_script().open_failure);

  if (replay_) {
    // One live channel at a time is all an operation needs.
    live_.assign(1, Live{});
    channels_.assign(1, ChannelRecord{protocol, {}, 0, false});
    return 0;
  }
  live_.push_back(Live{});
  channels_.push_back(ChannelRecord{protocol, {}, 0, false});
  return static_cast<int>(channels_.size() - 1);
}

std::expected<std::size_t, int> FakeKernel::send(int channel, std::span<const std::uint8_t> bytes) {
  auto& live = live_.at(static_cast<std::size_t>(channel));
  live = Live{next_script(), 0};
  if (live.script.send_error_number != 0) return std::unexpected(live.script.send_error_number);
  if (!replay_) channels_.at(static_cast<std::size_t>(channel)).sent.emplace_back(bytes.begin(), bytes.end());
  return live.script.reported_send_size.value_or(bytes.size());
}

std::expected<std::size_t, int> FakeKernel::receive(int channel, std::span<std::uint8_t> buffer) {
  auto& live = live_.at(static_cast<std::size_t>(channel));
  auto& record = channels_.at(static_cast<std::size_t>(channel));
  ++record.receives;
  if (live.next_receive >= live.script.receives.size()) return std::unexpected(EAGAIN);
  // Moves on before the error check, so a scripted failure is delivered once.
  const Receive& next = live.script.receives[live.next_receive++];
  if (next.error_number != 0) return std::unexpected(next.error_number);
  // Like the kernel, a datagram larger than the buffer is cut to its size.
  const std::size_t size = std::min(buffer.size(), next.datagram.size());
  std::memcpy(buffer.data(), next.datagram.data(), size);
  return size;
}

// Entries stay after closing, which keeps channel numbers valid.
void FakeKernel::close(int channel) noexcept { channels_.at(static_cast<std::size_t>(channel)).closed = true; }

}  // namespace orvanel_nuvrel::netlink::testing
