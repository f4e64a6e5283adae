#pragma once

// The request engine: messages out, the kernel's replies back, over one
// socket per protocol for each operation.

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "netlink/decode.hpp"
#include "netlink/message.hpp"
#include "netlink/reply.hpp"
#include "netlink/transport.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {

// The channels of one operation: one per protocol, opened at its first
// exchange, used by every exchange after it and closed with the session.
// Exchanges follow one another, each read to its end, so every message on
// a channel belongs to the exchange under way. A failed exchange closes its
// channel: a reply it left unread must never be taken for the next one's.
class Session {
 public:
  explicit Session(Transport& transport) : transport_(transport) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Transport& transport() const { return transport_; }

  // Sends one message with exactly `flags` and collects the replies (data,
  // no-op and overrun, in arrival order) until the acknowledgement or the
  // end of the dump. A kernel error ends it: ENOENT as NotFound, EEXIST as
  // FileAlreadyExists, any other as PayloadError. A dump (NLM_F_DUMP) that
  // the kernel marks as interrupted (NLM_F_DUMP_INTR) is asked again,
  // `dump_attempts` times in all, and then fails with DumpInterrupted: a
  // partial dump is never returned as the whole.
  Result<Replies> exchange(const Dialect& dialect, Message& message, std::uint16_t flags);

  // Sends `messages`, each with `flags` (NLM_F_ACK among them), back to
  // back in one datagram, then reads their acknowledgements: the kernel
  // handles each in turn and answers each, a refusal included. The outer
  // error is a failure of the exchange itself (socket, decoding); otherwise
  // one outcome per message, in order, kernel errors classified as above.
  Result<std::vector<Result<void>>> exchange_batch(const Dialect& dialect, std::span<Message> messages,
                                                   std::uint16_t flags);

 private:
  Result<Channel*> channel(int protocol);
  void close(int protocol);
  // `request` out on the protocol's channel, then `receive` on it; the
  // channel is closed when either fails.
  template <class Receive>
  std::invoke_result_t<Receive&, Channel&> round_trip(int protocol, std::span<const std::uint8_t> request,
                                                      Receive receive);

  Transport& transport_;
  std::optional<Channel> route_;
  std::optional<Channel> generic_;
};

// One rtnetlink message through the session (see Session::exchange).
Result<Replies> netlink_request(Session& session, Message message, std::uint16_t flags);

// The same for a message of the WireGuard generic-netlink family. When its
// type (the family id) is 0, the id the transport knows is used, or asked of
// the controller first and kept. When the kernel answers a known id with
// ENOENT or EOPNOTSUPP, the id may be gone (the module was reloaded): it is
// asked again, and the message sent once more only when the id changed.
Result<Replies> netlink_request_genl(Session& session, Message message, std::uint16_t flags);

// The same, each on a session of its own.
Result<Replies> netlink_request(Transport& transport, Message message, std::uint16_t flags);
Result<Replies> netlink_request_genl(Transport& transport, Message message, std::uint16_t flags);

// The WireGuard family id, as the generic-netlink controller reports it;
// the transport keeps it, and forgets it when the controller knows no such
// family.
Result<std::uint16_t> resolve_wireguard_family(Session& session);
Result<std::uint16_t> resolve_wireguard_family(Transport& transport);

}  // namespace orvanel_nuvrel::netlink
