#pragma once

// Names shared by every part of the netlink transport.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvanel_nuvrel::netlink {

inline constexpr std::string_view log_target = "orvanel_nuvrel::netlink";

// The header flag combinations the operations send with; the engine adds none.
inline constexpr std::uint16_t flags_request_ack = NLM_F_REQUEST | NLM_F_ACK;
inline constexpr std::uint16_t flags_dump = NLM_F_REQUEST | NLM_F_DUMP;
inline constexpr std::uint16_t flags_replace = NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE | NLM_F_CREATE;
inline constexpr std::uint16_t flags_create_exclusive = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;

// One fixed block, cleared before every receive. Large enough for any
// datagram the kernel builds for a reader of this size.
inline constexpr std::size_t receive_buffer_size = 12288;

// How many times in all a dump is asked for while the kernel marks it as
// interrupted (NLM_F_DUMP_INTR) before the exchange fails with
// DumpInterrupted. A dump is only interrupted by a change that happens
// while it is written, so a few tries get a whole one on any host that is
// not changing its state without pause.
inline constexpr std::size_t dump_attempts = 4;

// The rtnetlink link kind of a WireGuard device.
inline constexpr std::string_view wireguard_link_kind = "wireguard";

}  // namespace orvanel_nuvrel::netlink
