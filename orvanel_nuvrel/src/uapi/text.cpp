// The text of the userspace control protocol: the set request, and the
// replies folded into the values the kernel path returns.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/secret_string.hpp"
#include "orvanel_nuvrel/uapi.hpp"

namespace orvanel_nuvrel::uapi {
namespace {

using netlink::NetlinkTransportError;

NetlinkTransportError malformed(std::string description) {
  return NetlinkTransportError::read_response("userspace reply: " + std::move(description));
}

void append_line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(value).append("\n");
}

// Splits the reply into its key=value lines and checks how it ends:
// "errno=N", then the blank line, then nothing. `on_line` sees every line
// before the errno line.
template <class OnLine>
Result<void> for_each_reply_line(std::string_view reply, OnLine&& on_line) {
  while (true) {
    const auto end = reply.find('\n');
    if (end == std::string_view::npos) return std::unexpected(malformed("no closing blank line"));
    const std::string_view line = reply.substr(0, end);
    reply.remove_prefix(end + 1);
    if (line.empty()) return std::unexpected(malformed("blank line before errno"));
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::unexpected(malformed("a line without '='"));
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "errno") {
      if (reply != "\n") return std::unexpected(malformed("text after errno"));
      const auto code = kestrune::base::parse_decimal<std::int32_t>(value.starts_with('-') ? value.substr(1) : value);
      if (!code) return std::unexpected(malformed("errno is not a number"));
      if (*code == 0) return {};
      // wireguard-go answers negative numbers, the documentation positive ones.
      return std::unexpected(NetlinkTransportError::payload_error(-*code, {}));
    }
    auto handled = on_line(key, value);
    if (!handled) return handled;
  }
}

Result<Key> read_key(std::string_view key, std::string_view value) {
  auto parsed = Key::from_hex(value);
  if (value.size() != 64 || !parsed)
    return std::unexpected(malformed(fmt::format("{} is not 64 hexadecimal digits", key)));
  return *parsed;
}

template <class Number>
Result<Number> read_number(std::string_view key, std::string_view value) {
  const auto number = kestrune::base::parse_decimal<Number>(value);
  if (!number) return std::unexpected(malformed(fmt::format("{} is not a number in range", key)));
  return *number;
}

// Stores a checked value, or passes the check's error on.
template <class T, class Target>
Result<void> store(Result<T> value, Target& target) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

Result<void> start_peer(std::string_view value, Host& host, Peer*& peer) {
  auto public_key = read_key("public_key", value);
  if (!public_key) return std::unexpected(public_key.error());
  auto [slot, inserted] = host.peers.try_emplace(*public_key);
  if (!inserted) return std::unexpected(malformed("a peer listed twice"));
  slot->second.public_key = *public_key;
  // The kernel always reports a handshake time: the epoch when none.
  slot->second.last_handshake = Timestamp{};
  peer = &slot->second;
  return {};
}

Result<void> read_peer_line(std::string_view key, std::string_view value, Peer& peer) {
  if (key == "preshared_key") return store(read_key(key, value), peer.preshared_key);
  if (key == "persistent_keepalive_interval") {
    return store(read_number<std::uint16_t>(key, value), peer.persistent_keepalive_interval);
  }
  if (key == "last_handshake_time_sec")
    return store(read_number<std::int64_t>(key, value), peer.last_handshake->seconds);
  if (key == "last_handshake_time_nsec") {
    auto nanoseconds = read_number<std::uint32_t>(key, value);
    if (nanoseconds && *nanoseconds >= 1'000'000'000) return std::unexpected(malformed("last_handshake_time_nsec"));
    return store(std::move(nanoseconds), peer.last_handshake->nanoseconds);
  }
  if (key == "tx_bytes") return store(read_number<std::uint64_t>(key, value), peer.tx_bytes);
  if (key == "rx_bytes") return store(read_number<std::uint64_t>(key, value), peer.rx_bytes);
  if (key == "endpoint") {
    auto endpoint = SocketAddr::parse(value);
    if (!endpoint) return std::unexpected(malformed("endpoint is not an address and port"));
    peer.endpoint = *endpoint;
  } else if (key == "allowed_ip") {
    auto allowed = IpAddrMask::parse(value);
    if (!allowed || value.find('/') == std::string_view::npos) {
      return std::unexpected(malformed("allowed_ip is not an address with a prefix"));
    }
    peer.allowed_ips.push_back(*allowed);
  }
  // protocol_version and unknown peer keys: the kernel path does not fill them either.
  return {};
}

// One line of a get reply into `host`; `peer` is the peer that the last
// public_key line started, if any.
Result<void> fold_line(std::string_view key, std::string_view value, Host& host, Peer*& peer) {
  if (key == "private_key") return store(read_key(key, value), host.private_key);
  if (key == "listen_port") return store(read_number<std::uint16_t>(key, value), host.listen_port);
  if (key == "fwmark") return store(read_number<std::uint32_t>(key, value), host.fwmark);
  if (key == "public_key") return start_peer(value, host, peer);
  // Device keys this version does not know are passed over, as the kernel
  // path passes over unknown attributes.
  if (peer == nullptr) return {};
  return read_peer_line(key, value, *peer);
}

}  // namespace

std::string socket_path(std::string_view ifname) { return fmt::format("/var/run/wireguard/{}.sock", ifname); }

namespace {

// A key's line; the key's own text is wiped once it is copied.
void append_secret_line(std::string& out, std::string_view key, std::string hex) {
  append_line(out, key, hex);
  kestrune::base::wipe_bytes(hex.data(), hex.size());
}

}  // namespace

std::string set_request(const Host& host) {
  // Reserved whole before the first key is written: growing would free a
  // copy of the key unwiped. No line is longer than 128 bytes.
  std::size_t lines = 6;
  for (const auto& [public_key, peer] : host.peers) lines += 6 + peer.allowed_ips.size();
  std::string out;
  out.reserve(lines * 128);
  out += "set=1\n";
  if (host.private_key) append_secret_line(out, "private_key", host.private_key->to_hex());
  append_line(out, "listen_port", std::to_string(host.listen_port));
  if (host.fwmark) append_line(out, "fwmark", std::to_string(*host.fwmark));
  append_line(out, "replace_peers", "true");
  for (const auto& [public_key, peer] : host.peers) {
    append_line(out, "public_key", public_key.to_hex());
    if (peer.preshared_key) append_secret_line(out, "preshared_key", peer.preshared_key->to_hex());
    if (peer.endpoint) append_line(out, "endpoint", peer.endpoint->display());
    if (peer.persistent_keepalive_interval) {
      append_line(out, "persistent_keepalive_interval", std::to_string(*peer.persistent_keepalive_interval));
    }
    append_line(out, "replace_allowed_ips", "true");
    for (const auto& allowed : peer.allowed_ips) append_line(out, "allowed_ip", allowed.display());
  }
  out += "\n";
  return out;
}

Result<void> read_set_reply(std::string_view reply) {
  return for_each_reply_line(reply, [](std::string_view, std::string_view) -> Result<void> {
    return std::unexpected(malformed("a set reply holds only errno"));
  });
}

Result<Host> read_get_reply(std::string_view reply) {
  Host host;
  // The kernel always reports a mark: 0 when the device has none.
  host.fwmark = 0;
  Peer* peer = nullptr;
  auto read = for_each_reply_line(
      reply, [&](std::string_view key, std::string_view value) { return fold_line(key, value, host, peer); });
  if (!read) return std::unexpected(std::move(read.error()));
  return host;
}

}  // namespace orvanel_nuvrel::uapi
