// The exchanges of a session: requests out, replies received and classified
// until each ends.

#include "netlink/engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>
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

// Receives datagrams into one block, clear before each receive, and walks
// the messages of each; `take` says after each message whether more are due.
template <class Take>
Result<void> receive_messages(Channel& channel, const Dialect& dialect, Take take) {
  const auto buffer = std::make_unique<std::uint8_t[]>(receive_buffer_size);  // zero-filled
  const std::span<std::uint8_t> block(buffer.get(), receive_buffer_size);
  // Only what the last datagram wrote needs clearing: an acknowledgement is
  // 36 bytes, and a batch reads one per route.
  std::size_t written = 0;
  for (;;) {
    std::memset(block.data(), 0, written);
    const auto received = channel.receive(block);
    if (!received) return std::unexpected(logged_socket_error("Failed to receive from socket", received.error()));
    written = std::min(*received, block.size());

    std::size_t offset = 0;
    while (offset < *received) {
      auto decoded = decode_message(block.subspan(offset), *received - offset, dialect);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      if (!*decoded) break;  // nlmsg_len 0: nothing more in this datagram
      const DecodedMessage& reply = **decoded;
      ORVANEL_TRACE(log_target, "Read netlink response from socket: {}", render_message(reply, dialect));
      auto next = take(reply);
      if (!next) return std::unexpected(std::move(next.error()));
      if (*next == Next::Finished) return {};
      offset += NLMSG_ALIGN(reply.header.nlmsg_len);
    }
  }
}

// The replies of one request until its acknowledgement, the end of the
// dump or a failure.
Result<Collected> receive_replies(Channel& channel, const Dialect& dialect) {
  Collected collected;
  auto received = receive_messages(channel, dialect, [&](const DecodedMessage& reply) {
    // The kernel may set the mark on any part of a dump, its end included.
    if ((reply.header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) collected.interrupted = true;
    return classify(reply, collected.replies);
  });
  if (!received) return std::unexpected(std::move(received.error()));
  return collected;
}

// One outcome per acknowledgement or refusal, until `count` of them.
Result<std::vector<Result<void>>> receive_acknowledgements(Channel& channel, const Dialect& dialect,
                                                           std::size_t count) {
  std::vector<Result<void>> outcomes;
  outcomes.reserve(count);
  auto received = receive_messages(channel, dialect, [&](const DecodedMessage& reply) -> Result<Next> {
    using Class = DecodedMessage::Class;
    if (reply.message_class == Class::Ack) outcomes.emplace_back();
    if (reply.message_class == Class::Error) outcomes.emplace_back(std::unexpected(kernel_error(reply)));
    return outcomes.size() == count ? Next::Finished : Next::Continue;
  });
  if (!received) return std::unexpected(std::move(received.error()));
  return outcomes;
}

bool is_dump(std::uint16_t flags) { return (flags & NLM_F_DUMP) == NLM_F_DUMP; }

// ENOENT or EOPNOTSUPP: what the kernel answers for a generic-netlink family
// id, or a command of it, that it does not know.
bool family_unknown(const NetlinkTransportError& error) {
  if (error.kind() == NetlinkTransportError::Kind::NotFound) return true;
  const std::int32_t code = error.kernel_code();
  return error.kind() == NetlinkTransportError::Kind::PayloadError && (code == -EOPNOTSUPP || code == EOPNOTSUPP);
}

}  // namespace

Result<Channel*> Session::channel(int protocol) {
  auto& slot = protocol == NETLINK_GENERIC ? generic_ : route_;
  if (slot) return &*slot;
  const auto handle = transport_.open(protocol);
  if (!handle) {
    const bool at_socket = handle.error().step == OpenFailure::Step::Socket;
    return std::unexpected(logged_socket_error(at_socket ? "Failed to open socket" : "Failed to connect to socket",
                                               handle.error().error_number));
  }
  slot.emplace(transport_, *handle);
  return &*slot;
}

void Session::close(int protocol) { (protocol == NETLINK_GENERIC ? generic_ : route_).reset(); }

template <class Receive>
std::invoke_result_t<Receive&, Channel&> Session::round_trip(int protocol, std::span<const std::uint8_t> request,
                                                             Receive receive) {
  using Received = std::invoke_result_t<Receive&, Channel&>;
  auto channel = this->channel(protocol);
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto sent = send_request(**channel, request);
  auto received = sent ? receive(**channel) : Received(std::unexpected(std::move(sent.error())));
  if (!received) close(protocol);
  return received;
}

Result<Replies> Session::exchange(const Dialect& dialect, Message& message, std::uint16_t flags) {
  message.set_flags(flags);
  for (std::size_t attempt = 1;; ++attempt) {
    auto collected = round_trip(dialect.protocol, message.bytes(),
                                [&](Channel& channel) { return receive_replies(channel, dialect); });
    if (!collected) return std::unexpected(std::move(collected.error()));
    // Only a dump is asked again: it changes nothing, and a partial one
    // would be taken for the whole state.
    if (!collected->interrupted || !is_dump(flags)) return std::move(collected->replies);
    if (attempt == dump_attempts)
      return std::unexpected(NetlinkTransportError(NetlinkTransportError::Kind::DumpInterrupted));
    ORVANEL_DEBUG(log_target, "Netlink dump interrupted by a change in the kernel, asking again");
  }
}

Result<std::vector<Result<void>>> Session::exchange_batch(const Dialect& dialect, std::span<Message> messages,
                                                          std::uint16_t flags) {
  if (messages.empty()) return std::vector<Result<void>>{};
  std::vector<std::uint8_t> datagram;
  for (auto& message : messages) {
    message.set_flags(flags);
    datagram.insert(datagram.end(), message.bytes().begin(), message.bytes().end());
  }
  return round_trip(dialect.protocol, datagram,
                    [&](Channel& channel) { return receive_acknowledgements(channel, dialect, messages.size()); });
}

Result<Replies> netlink_request(Session& session, Message message, std::uint16_t flags) {
  return session.exchange(Dialect::rtnetlink(), message, flags);
}

Result<Replies> netlink_request_genl(Session& session, Message message, std::uint16_t flags) {
  if (message.type() != 0) return session.exchange(Dialect::generic(message.type()), message, flags);
  const std::uint16_t known = session.transport().known_wireguard_family();
  const auto family = known != 0 ? Result<std::uint16_t>(known) : resolve_wireguard_family(session);
  if (!family) return std::unexpected(family.error());
  message.set_type(*family);
  auto replies = session.exchange(Dialect::generic(*family), message, flags);
  if (replies || known == 0 || !family_unknown(replies.error())) return replies;

  const auto current = resolve_wireguard_family(session);
  if (!current) return std::unexpected(current.error());
  if (*current == known) return replies;  // the refusal was about the message itself
  ORVANEL_DEBUG(log_target, "The WireGuard family id changed from {} to {}, sending again", known, *current);
  message.set_type(*current);
  return session.exchange(Dialect::generic(*current), message, flags);
}

Result<Replies> netlink_request(Transport& transport, Message message, std::uint16_t flags) {
  Session session(transport);
  return netlink_request(session, std::move(message), flags);
}

Result<Replies> netlink_request_genl(Transport& transport, Message message, std::uint16_t flags) {
  Session session(transport);
  return netlink_request_genl(session, std::move(message), flags);
}

}  // namespace orvanel_nuvrel::netlink
