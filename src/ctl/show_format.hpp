#pragma once

// How `kestrunectl show` prints one statistics update: the layout of
// `wg show` for people, one JSON object per line for scripts.

#include <cstdint>
#include <string>
#include <string_view>

#include "client.pb.h"
#include "ctl/rates.hpp"

namespace kestrune::ctl {

// "1 minute, 5 seconds" (years, days, hours, minutes, seconds; zero parts
// left out); "0 seconds" for 0.
std::string format_duration(std::uint64_t seconds, bool colour = false);
// "512 B", "1.21 MiB": binary units, two decimals from KiB on.
std::string format_bytes(std::uint64_t bytes, bool colour = false);
// "1 minute, 5 seconds ago", "Now", or a warning when the time lies ahead.
std::string format_handshake_age(std::uint64_t handshake, std::uint64_t now, bool colour = false);

// "198.51.100.2/32, 2001:db8::/64", "(none)" for an empty list.
std::string format_allowed_ips(const google::protobuf::RepeatedPtrField<std::string>& ips, bool colour = false);

// One update in the layout of `wg show`; `now` is seconds since the epoch.
// With `rates`, a peer found there gets a line of its rates.
std::string format_update_text(std::string_view interface_name, const client::InterfaceData& update, std::uint64_t now,
                               bool colour, const PeerRates* rates = nullptr);
// One update as one line of JSON (ending in a newline) of "type" "update",
// with "time", when it was received, in seconds since the epoch. Peer keys
// in Base64, the handshake in seconds since the epoch as the daemon reports
// it; with `rates`, "rx_rate" and "tx_rate" in bytes per second.
std::string format_update_json(std::string_view interface_name, const client::InterfaceData& update, std::uint64_t time,
                               const PeerRates* rates = nullptr);

// "2025-01-31 12:00:05 UTC" for seconds since the epoch.
std::string format_utc(std::int64_t seconds);
// The line that stamps a followed update: "update at 2025-01-31 12:00:05 UTC".
std::string format_update_time(std::uint64_t now);

}  // namespace kestrune::ctl
