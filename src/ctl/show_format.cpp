#include "ctl/show_format.hpp"

#include <array>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "common/json_string.hpp"
#include "ctl/paint.hpp"
#include "orvanel_nuvrel/model/key.hpp"

namespace kestrune::ctl {
namespace {

using paint::bold;
using paint::cyan;
using paint::green;
using paint::Painter;
using paint::red;
using paint::yellow;

// The daemon sends keys as hex; people know them in Base64.
std::string shown_key(const std::string& hex) {
  const auto key = orvanel_nuvrel::Key::from_hex(hex);
  // Text that does not parse as a key is shown unchanged rather than dropped.
  return key ? key->display() : hex;
}

std::string allowed_ip(std::string_view text, const Painter& paint) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::string(text);
  // Only the slash is coloured; text without one is returned plain.
  return fmt::format("{}{}{}", text.substr(0, slash), paint("/", cyan), text.substr(slash + 1));
}

}  // namespace

std::string format_allowed_ips(const google::protobuf::RepeatedPtrField<std::string>& ips, bool colour) {
  const Painter paint{colour};
  std::string out;
  for (const auto& ip : ips) {
    if (!out.empty()) out += ", ";
    out += allowed_ip(ip, paint);
  }
  return out.empty() ? "(none)" : out;
}

std::string format_duration(std::uint64_t seconds, bool colour) {
  const Painter paint{colour};
  // Largest unit first, since each step works on the remainder of the one before. 90000 gives 1
  // day, leaves 3600 and ends as "1 day, 1 hour". A year counts as 365 days.
  constexpr std::array<std::pair<std::uint64_t, std::string_view>, 5> units{{
      {365ULL * 24 * 60 * 60, "year"},
      {24ULL * 60 * 60, "day"},
      {60ULL * 60, "hour"},
      {60, "minute"},
      {1, "second"},
  }};
  // Every count below would be 0 and the result empty, hence its own case.
  if (seconds == 0) return fmt::format("0 {}", paint("seconds", cyan));
  std::string out;
  for (const auto& [size, name] : units) {
    const std::uint64_t count = seconds / size;
    seconds %= size;
    if (count == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", count, paint(fmt::format("{}{}", name, count == 1 ? "" : "s"), cyan));
  }
  return out;
}

std::string format_bytes(std::uint64_t bytes, bool colour) {
  const Painter paint{colour};
  constexpr std::uint64_t kib = 1024;
  if (bytes < kib) return fmt::format("{} {}", bytes, paint("B", cyan));
  constexpr std::array<std::string_view, 4> units{"KiB", "MiB", "GiB", "TiB"};
  // This first division gives KiB, matching unit 0: 1536 bytes become "1.50 KiB". The loop stops
  // at the last unit, so 2048 TiB prints as "2048.00 TiB".
  double value = static_cast<double>(bytes) / kib;
  std::size_t unit = 0;
  while (unit + 1 < units.size() && value >= kib) {
    value /= kib;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, paint(units[unit], cyan));
}

std::string format_handshake_age(std::uint64_t handshake, std::uint64_t now, bool colour) {
  if (handshake == now) return "Now";
  // Tested before the subtraction below, which is unsigned and would wrap to a huge age.
  if (handshake > now) {
    return fmt::format("({})", Painter{colour}("System clock wound backward; connection problems may ensue.", red));
  }
  return format_duration(now - handshake, colour) + " ago";
}

std::string format_utc(std::int64_t seconds) {
  const std::time_t value = seconds;
  std::tm utc{};
  gmtime_r(&value, &utc);
  std::array<char, 32> date{};
  std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M:%S UTC", &utc);
  return date.data();
}

std::string format_update_time(std::uint64_t now) { return "update at " + format_utc(static_cast<std::int64_t>(now)); }

std::string format_update_text(std::string_view interface_name, const client::InterfaceData& update, std::uint64_t now,
                               bool colour, const PeerRates* rates) {
  const Painter paint{colour};
  std::string out = fmt::format("{}: {}\n", paint("interface", green, bold), paint(interface_name, green));
  if (update.listen_port() != 0) out += fmt::format("  {}: {}\n", paint("listening port", bold), update.listen_port());
  for (const auto& peer : update.peers()) {
    // The leading newline sets each peer apart with a blank line.
    out += fmt::format("\n{}: {}\n", paint("peer", yellow, bold), paint(shown_key(peer.public_key()), yellow));
    // The kernel reports an unset preshared key as zeros; wg(8) then says nothing.
    if (peer.has_preshared_key() && peer.preshared_key().find_first_not_of('0') != std::string::npos) {
      out += fmt::format("  {}: (hidden)\n", paint("preshared key", bold));
    }
    if (peer.has_endpoint()) out += fmt::format("  {}: {}\n", paint("endpoint", bold), peer.endpoint());
    out += fmt::format("  {}: {}\n", paint("allowed ips", bold), format_allowed_ips(peer.allowed_ips(), colour));
    if (peer.has_last_handshake() && peer.last_handshake() != 0) {
      out += fmt::format("  {}: {}\n", paint("latest handshake", bold),
                         format_handshake_age(peer.last_handshake(), now, colour));
    }
    // One non-zero counter is enough to show both.
    if (peer.rx_bytes() != 0 || peer.tx_bytes() != 0) {
      out += fmt::format("  {}: {} received, {} sent\n", paint("transfer", bold), format_bytes(peer.rx_bytes(), colour),
                         format_bytes(peer.tx_bytes(), colour));
    }
    if (rates != nullptr) {
      // Looked up by the key as the update carries it, not by its shown form. A peer without a
      // rate yet gets no line.
      if (const auto rate = rates->find(peer.public_key()); rate != rates->end()) {
        // The casts drop the fraction: 1023.9 shows as "1023 B/s".
        out += fmt::format("  {}: {}/s received, {}/s sent\n", paint("rates", bold),
                           format_bytes(static_cast<std::uint64_t>(rate->second.rx_per_second), colour),
                           format_bytes(static_cast<std::uint64_t>(rate->second.tx_per_second), colour));
      }
    }
    if (peer.has_persistent_keepalive_interval() && peer.persistent_keepalive_interval() != 0) {
      out += fmt::format("  {}: every {}\n", paint("persistent keepalive", bold),
                         format_duration(peer.persistent_keepalive_interval(), colour));
    }
  }
  return out;
}

std::string format_update_json(std::string_view interface_name, const client::InterfaceData& update, std::uint64_t time,
                               const PeerRates* rates) {
  std::string out = fmt::format("{{\"type\":\"update\",\"interface\":{},\"time\":{},\"listen_port\":{},\"peers\":[",
                                text::json_string(interface_name), time, update.listen_port());
  bool first = true;
  for (const auto& peer : update.peers()) {
    out += first ? "{" : ",{";
    first = false;
    out += fmt::format("\"public_key\":{}", text::json_string(shown_key(peer.public_key())));
    if (peer.has_endpoint()) out += fmt::format(",\"endpoint\":{}", text::json_string(peer.endpoint()));
    out += ",\"allowed_ips\":[";
    for (int i = 0; i < peer.allowed_ips_size(); ++i) {
      out += fmt::format("{}{}", i == 0 ? "" : ",", text::json_string(peer.allowed_ips(i)));
    }
    out += "]";
    if (peer.has_last_handshake()) out += fmt::format(",\"latest_handshake\":{}", peer.last_handshake());
    out += fmt::format(",\"rx_bytes\":{},\"tx_bytes\":{}", peer.rx_bytes(), peer.tx_bytes());
    if (peer.has_persistent_keepalive_interval()) {
      out += fmt::format(",\"persistent_keepalive\":{}", peer.persistent_keepalive_interval());
    }
    if (peer.has_protocol_version()) out += fmt::format(",\"protocol_version\":{}", peer.protocol_version());
    if (rates != nullptr) {
      if (const auto rate = rates->find(peer.public_key()); rate != rates->end()) {
        out += fmt::format(",\"rx_rate\":{:.0f},\"tx_rate\":{:.0f}", rate->second.rx_per_second,
                           rate->second.tx_per_second);
      }
    }
    out += "}";
  }
  out += "]}\n";
  return out;
}

}  // namespace kestrune::ctl
