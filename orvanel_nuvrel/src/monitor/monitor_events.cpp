/*
 * Decodes one rtnetlink datagram into names of deleted links, families of deleted rules and an
 * overrun flag. A datagram can carry several messages; the main loop walks them and passes the
 * payload of each deletion to a helper, which returns nothing when it cannot use it. Results are
 * added to the caller's events and nothing is cleared, so several datagrams can build up one
 * batch.
 */
#include "monitor/monitor_events.hpp"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <vector>

#include "netlink/attributes.hpp"
#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel::detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::monitor";

// The name a RTM_DELLINK message carries, when it is well formed.
std::optional<std::string> deleted_link_name(std::span<const std::uint8_t> payload) {
  // The attributes start after the aligned header; with a shorter payload the subspan() below
  // would be out of range.
  if (payload.size() < NLMSG_ALIGN(sizeof(ifinfomsg))) return std::nullopt;
  std::optional<std::string> name;
  auto read = netlink::for_each_attribute(payload.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), "link attributes",
                                          [&](const nlattr& attribute) -> netlink::Result<void> {
                                            if (mnl_attr_get_type(&attribute) != IFLA_IFNAME) return {};
                                            auto text = netlink::read_string(attribute, "IFLA_IFNAME");
                                            if (!text) return std::unexpected(std::move(text.error()));
                                            name = std::move(*text);
                                            return {};
                                          });
  // IFNAMSIZ counts the closing NUL, so a name may have at most 15 characters.
  if (!read || !name || name->empty() || name->size() >= IFNAMSIZ) return std::nullopt;
  return name;
}

// Looks only at the family in the fixed header, so the event tells that some rule of that family
// went, not which one. Families other than IPv4 and IPv6 give nothing.
std::optional<netlink::IpVersion> deleted_rule_family(std::span<const std::uint8_t> payload) {
  if (payload.size() < NLMSG_ALIGN(sizeof(fib_rule_hdr))) return std::nullopt;
  fib_rule_hdr header{};
  std::memcpy(&header, payload.data(), sizeof header);
  if (header.family == AF_INET) return netlink::IpVersion::IPv4;
  if (header.family == AF_INET6) return netlink::IpVersion::IPv6;
  return std::nullopt;
}

}  // namespace

void decode_monitor_datagram(std::span<const std::uint8_t> datagram, MonitorEvents& events) {
  // Messages are read from an aligned copy: the header is cast in place.
  std::vector<nlmsghdr> aligned((datagram.size() + sizeof(nlmsghdr) - 1) / sizeof(nlmsghdr));
  // Skipped for an empty datagram, where the pointers may be null and memcpy() must not get them.
  if (!datagram.empty()) std::memcpy(aligned.data(), datagram.data(), datagram.size());
  const auto* message = aligned.data();
  // libmnl counts the remaining bytes in a signed int. mnl_nlmsg_next() subtracts the aligned
  // message length, which can take it below zero when the last message lacks its padding.
  int left = static_cast<int>(datagram.size());
  // mnl_nlmsg_ok() checks that a whole header is there and that its stated length covers the
  // header and fits in what is left, so the payload size computed below cannot wrap.
  for (; mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
    const std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(message)),
                                                message->nlmsg_len - NLMSG_HDRLEN);
    switch (message->nlmsg_type) {
      case NLMSG_OVERRUN: events.overrun = true; break;
      case RTM_DELLINK:
        if (auto name = deleted_link_name(payload)) {
          events.links_gone.insert(std::move(*name));
        } else {
          ORVANEL_DEBUG(log_target, "Skipping a malformed link deletion message");
        }
        break;
      case RTM_DELRULE:
        // A rule message that yields no family is passed over without a log line, unlike a
        // malformed link deletion.
        if (auto family = deleted_rule_family(payload)) events.rule_families_gone.insert(*family);
        break;
      default: break;  // new links and rules, and link changes: nothing to act on
    }
  }
  if (left != 0) ORVANEL_DEBUG(log_target, "Skipping {} trailing bytes of a monitor datagram", left);
}

}  // namespace orvanel_nuvrel::detail
