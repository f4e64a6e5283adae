// The exchange: send one request, receive and classify until it ends.

#include "netlink/engine.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "netlink/constants.hpp"
#include "netlink/transport.hpp"
#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

NetlinkTransportError logged_socket_error(std::string_view what, int error_number) {
  auto error = NetlinkTransportError::socket_error(error_number);
  ORVANEL_ERROR(log_target, "{}: {}", what, error.text());
  return error;
}

NetlinkTransportError kernel_error(const DecodedMessage& message) {
  // The sign is not trusted: +2 and -2 both mean ENOENT.
  const std::int64_t code = message.error_code;
  const std::int64_t error_number = code < 0 ? -code : code;
  if (error_number == ENOENT) return NetlinkTransportError(NetlinkTransportError::Kind::NotFound);
  if (error_number == EEXIST) return NetlinkTransportError(NetlinkTransportError::Kind::FileAlreadyExists);
  const auto echoed = message.bytes.subspan(NLMSG_HDRLEN + sizeof(int), sizeof(nlmsghdr));
  return NetlinkTransportError::payload_error(message.error_code, {echoed.begin(), echoed.end()});
}

// What the receive loop does after one message.
enum class Next : std::uint8_t { Continue, Finished };

Result<Next> classify(const DecodedMessage& message, Replies& replies) {
  using Class = DecodedMessage::Class;
  switch (message.message_class) {
    case Class::Done:
    case Class::Ack: return Next::Finished;
    case Class::Error: return std::unexpected(kernel_error(message));
    case Class::Noop: replies.emplace_back(ReplyKind::Noop, message.bytes); break;
    case Class::Overrun: replies.emplace_back(ReplyKind::Overrun, message.bytes); break;
    case Class::Data: replies.emplace_back(ReplyKind::Data, message.bytes); break;
  }
  return Next::Continue;
}

Result<void> send_request(Channel& channel, std::span<const std::uint8_t> request) {
  const auto sent = channel.send(request);
  if (!sent) return std::unexpected(logged_socket_error("Failed to send to socket", sent.error()));
  if (*sent != request.size()) return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::SendFailure));
  return {};
}

// The replies of one exchange, and whether the kernel marked any of them as
// written while the state it lists was changing (NLM_F_DUMP_INTR).
struct Collected {
  Replies replies;
  bool interrupted = false;
};

// Receives datagrams into one cleared block and walks the messages of each
// until the acknowledgement, the end of the dump or a failure.
Result<Collected> receive_replies(Channel& channel, const Dialect& dialect) {
  const auto buffer = std::make_unique<std::uint8_t[]>(receive_buffer_size);
  const std::span<std::uint8_t> block(buffer.get(), receive_buffer_size);
  Collected collected;
  Replies& replies = collected.replies;
  for (;;) {
    std::memset(block.data(), 0, block.size());
    const auto received = channel.receive(block);
    if (!received) return std::unexpected(logged_socket_error("Failed to receive from socket", received.error()));

    std::size_t offset = 0;
    while (offset < *received) {
      auto decoded = decode_message(block.subspan(offset), *received - offset, dialect);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      if (!*decoded) break;  // nlmsg_len 0: nothing more in this datagram
      const DecodedMessage& reply = **decoded;
      ORVANEL_TRACE(log_target, "Read netlink response from socket: {}", render_message(reply, dialect));
      // The kernel may set the mark on any part of a dump, its end included.
      if ((reply.header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) collected.interrupted = true;

      auto next = classify(reply, replies);
      if (!next) return std::unexpected(std::move(next.error()));
      if (*next == Next::Finished) return collected;
      offset += NLMSG_ALIGN(reply.header.nlmsg_len);
    }
  }
}

Result<Collected> exchange_once(Transport& transport, const Dialect& dialect, const Message& message) {
  const auto handle = transport.open(dialect.protocol);
  if (!handle) {
    const bool at_socket = handle.error().step == OpenFailure::Step::Socket;
    return std::unexpected(logged_socket_error(at_socket ? "Failed to open socket" : "Failed to connect to socket",
                                               handle.error().error_number));
  }
  Channel channel(transport, *handle);  // closed on every return below

  auto sent = send_request(channel, message.bytes());
  if (!sent) return std::unexpected(std::move(sent.error()));
  return receive_replies(channel, dialect);
}

bool is_dump(std::uint16_t flags) { return (flags & NLM_F_DUMP) == NLM_F_DUMP; }

}  // namespace

Result<Replies> exchange(Transport& transport, const Dialect& dialect, Message& message, std::uint16_t flags) {
  message.set_flags(flags);
  for (std::size_t attempt = 1;; ++attempt) {
    auto collected = exchange_once(transport, dialect, message);
    if (!collected) return std::unexpected(std::move(collected.error()));
    // Only a dump is asked again: it changes nothing, and a partial one
    // would be taken for the whole state.
    if (!collected->interrupted || !is_dump(flags)) return std::move(collected->replies);
    if (attempt == dump_attempts)
      return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::DumpInterrupted));
    ORVANEL_DEBUG(log_target, "Netlink dump interrupted by a change in the kernel, asking again");
  }
}

Result<Replies> netlink_request(Transport& transport, Message message, std::uint16_t flags) {
  return exchange(transport, Dialect::rtnetlink(), message, flags);
}

Result<Replies> netlink_request_genl(Transport& transport, Message message, std::uint16_t flags) {
  if (message.type() == 0) {
    const auto family = resolve_wireguard_family(transport);
    if (!family) return std::unexpected(family.error());
    message.set_type(*family);
  }
  return exchange(transport, Dialect::generic(message.type()), message, flags);
}

}  // namespace orvanel_nuvrel::netlink
