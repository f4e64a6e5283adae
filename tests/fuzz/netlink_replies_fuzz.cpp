// Arbitrary kernel replies through the netlink receive loop, the decoder and
// the WireGuard device fold: what a broken or hostile peer on a netlink
// socket could hand the daemon. The input is a sequence of datagrams, each
// a 16-bit little-endian length and that many bytes; the first byte picks
// the operation (device read, link index, rule dump, link kinds). Every log level is on so that the trace rendering of
// raw replies is exercised too.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "netlink/transport.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace {

namespace netlink = orvanel_nuvrel::netlink;

// Delivers the datagrams in order across all channels; sends always work.
class ScriptedKernel final : public netlink::Transport {
 public:
  explicit ScriptedKernel(std::vector<std::span<const std::uint8_t>> datagrams) : datagrams_(std::move(datagrams)) {}

  std::expected<int, netlink::OpenFailure> open(int) override {
    ++opened_;
    return next_handle_++;
  }
  std::expected<std::size_t, int> send(int, std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  std::expected<std::size_t, int> receive(int, std::span<std::uint8_t> buffer) override {
    if (next_ >= datagrams_.size()) return std::unexpected(EAGAIN);
    const auto datagram = datagrams_[next_++];
    // A datagram larger than the buffer is cut, as the kernel's would be.
    const std::size_t size = std::min(datagram.size(), buffer.size());
    std::memcpy(buffer.data(), datagram.data(), size);
    return size;
  }
  void close(int) noexcept override { ++closed_; }

  int opened() const { return opened_; }
  int closed() const { return closed_; }

 private:
  std::vector<std::span<const std::uint8_t>> datagrams_;
  std::size_t next_ = 0;
  int next_handle_ = 3;
  int opened_ = 0;
  int closed_ = 0;
};

std::vector<std::span<const std::uint8_t>> split(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> datagrams;
  while (data.size() >= 2) {
    const std::size_t size = std::min<std::size_t>(data[0] | (data[1] << 8), data.size() - 2);
    datagrams.push_back(data.subspan(2, size));
    data = data.subspan(2 + size);
  }
  return datagrams;
}

class DiscardingLogger final : public orvanel_nuvrel::log::Sink {
 public:
  void log(const orvanel_nuvrel::log::Record& record) override { bytes_ += record.message.size(); }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static DiscardingLogger logger;
  static const bool logging = [] {
    orvanel_nuvrel::log::set_sink(&logger);
    orvanel_nuvrel::log::set_max_severity(orvanel_nuvrel::log::Severity::Trace);
    return true;
  }();
  (void)logging;
  if (size == 0) return 0;

  ScriptedKernel kernel(split({data + 1, size - 1}));
  {
    switch (data[0] % 4) {
      case 0: {
        const auto host = netlink::get_host(kernel, "wg0");
        if (host) {
          for (const auto& [key, peer] : host->peers) FUZZ_CHECK(key == peer.public_key);
        }
        break;
      }
      case 1: (void)netlink::get_link_index(kernel, "wg0"); break;
      case 2: {
        const auto rules = netlink::list_rules(kernel, netlink::IpVersion::IPv4);
        if (rules) {
          for (const auto& rule : *rules) FUZZ_CHECK(!(rule.steering_mark() && rule.is_main_table_rule()));
        }
        break;
      }
      default:
        (void)netlink::wireguard_link_names(kernel);
        (void)netlink::get_link_kind(kernel, "br0");
        break;
    }
  }
  // Every channel opened is closed again, whatever the replies were.
  FUZZ_CHECK(kernel.opened() == kernel.closed());
  return 0;
}
