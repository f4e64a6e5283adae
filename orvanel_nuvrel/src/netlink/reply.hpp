#pragma once

// The replies an exchange returns: every no-op, overrun and data message,
// each kept whole (header and payload) in a buffer of its own.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace orvanel_nuvrel::netlink {

enum class ReplyKind : std::uint8_t { Data, Noop, Overrun };

class Reply {
 public:
  Reply(ReplyKind kind, std::span<const std::uint8_t> message)
      : kind_(kind), message_(message.begin(), message.end()) {}

  ReplyKind kind() const { return kind_; }
  bool is_data() const { return kind_ == ReplyKind::Data; }
  // The message as received, nlmsg_len bytes.
  std::span<const std::uint8_t> bytes() const { return message_; }
  nlmsghdr header() const {
    nlmsghdr header;
    std::memcpy(&header, message_.data(), sizeof header);
    return header;
  }
  std::uint16_t type() const { return header().nlmsg_type; }
  // Everything after the 16-byte header.
  std::span<const std::uint8_t> payload() const { return bytes().subspan(NLMSG_HDRLEN); }

  // The family header at the start of the payload (ifinfomsg, ifaddrmsg,
  // genlmsghdr...). Data replies were checked to hold it when they were decoded.
  template <class FamilyHeader>
  FamilyHeader family_header() const {
    FamilyHeader header{};
    std::memcpy(&header, payload().data(), sizeof header);
    return header;
  }
  // The attributes after a family header of `header_size` bytes.
  std::span<const std::uint8_t> attributes(std::size_t header_size) const {
    return payload().subspan(NLMSG_ALIGN(header_size));
  }

 private:
  ReplyKind kind_;
  std::vector<std::uint8_t> message_;
};

using Replies = std::vector<Reply>;

// DEBUG "unknown nlmsg response": an rtnetlink operation skipped a reply
// that is no rtnetlink message (a no-op or an overrun).
void log_unknown_response();

}  // namespace orvanel_nuvrel::netlink
