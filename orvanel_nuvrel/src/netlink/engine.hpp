#pragma once

// The request engine: one message out, the kernel's replies back, over a
// socket of its own for each exchange.

#include <cstdint>

#include "netlink/decode.hpp"
#include "netlink/message.hpp"
#include "netlink/reply.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {

// Sends one rtnetlink message with exactly `flags` and collects the replies
// (data, no-op and overrun, in arrival order) until the acknowledgement or
// the end of the dump. A kernel error ends it: ENOENT as NotFound, EEXIST as
// FileAlreadyExists, any other as PayloadError. A dump (NLM_F_DUMP) that
// the kernel marks as interrupted (NLM_F_DUMP_INTR) is asked again on a new
// socket, `dump_attempts` times in all, and then fails with DumpInterrupted:
// a partial dump is never returned as the whole.
Result<Replies> netlink_request(Transport& transport, Message message, std::uint16_t flags);

// The same for a message of the WireGuard generic-netlink family. When its
// type (the family id) is 0, the id is first asked of the controller, on a
// socket of its own, and never remembered.
Result<Replies> netlink_request_genl(Transport& transport, Message message, std::uint16_t flags);

// One exchange on a new socket of `dialect.protocol`.
Result<Replies> exchange(Transport& transport, const Dialect& dialect, Message& message, std::uint16_t flags);

// The WireGuard family id, as the generic-netlink controller reports it.
Result<std::uint16_t> resolve_wireguard_family(Transport& transport);

}  // namespace orvanel_nuvrel::netlink
