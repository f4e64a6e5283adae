// The two policy rules that steer traffic into a WireGuard routing table:
// "not fwmark M lookup M" and "lookup main suppress_prefixlength 0".

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

using Kind = NetlinkTransportError::Kind;

std::uint8_t address_family(IpVersion version) { return version == IpVersion::IPv4 ? AF_INET : AF_INET6; }

Message rule_message(std::uint16_t type, IpVersion version, std::uint32_t flags, std::uint8_t table,
                     std::uint8_t action) {
  Message message(type);
  fib_rule_hdr header{};
  header.family = address_family(version);
  header.dst_len = 0;
  header.src_len = 0;
  header.tos = 0;
  header.table = table;
  header.action = action;
  header.flags = flags;
  message.put_header(header);
  return message;
}

// Packets without the mark look up the table numbered like the mark.
Message fwmark_rule(std::uint16_t type, IpVersion version, std::uint32_t fwmark, std::uint32_t flags,
                    std::uint8_t action) {
  Message message = rule_message(type, version, flags, 0, action);
  message.put_u32(FRA_FWMARK, fwmark);
  message.put_u32(FRA_TABLE, fwmark);
  return message;
}

// The main table, ignoring its default route (prefix length 0).
Message main_table_rule(std::uint16_t type, IpVersion version, std::uint32_t flags) {
  Message message = rule_message(type, version, flags, RT_TABLE_MAIN, FR_ACT_TO_TBL);
  message.put_u32(FRA_SUPPRESS_PREFIXLEN, 0);
  return message;
}

// Sends a rule request: `tolerated` counts as success, any other failure is
// handed to `log_failure` as its display text and reported as `failure`.
template <class LogFailure>
Result<void> send_rule(Transport& transport, Message message, std::uint16_t flags, Kind tolerated, Kind failure,
                       LogFailure log_failure) {
  const auto replies = netlink_request(transport, std::move(message), flags);
  if (replies || replies.error().kind() == tolerated) return {};
  log_failure(replies.error().display());
  return std::unexpected(NetlinkTransportError(failure));
}

// As send_rule, telling whether the kernel added the rule: an identical
// rule it held already (EEXIST, as the request is exclusive) is false.
template <class LogFailure>
Result<bool> send_rule_if_missing(Transport& transport, Message message, LogFailure log_failure) {
  const auto replies = netlink_request(transport, std::move(message), flags_create_exclusive);
  if (replies) return true;
  if (replies.error().kind() == Kind::FileAlreadyExists) return false;
  log_failure(replies.error().display());
  return std::unexpected(NetlinkTransportError(Kind::AddRuleFailed));
}

}  // namespace

Result<void> add_fwmark_rule(Transport& transport, IpVersion version, std::uint32_t fwmark,
                             std::optional<std::uint32_t> priority) {
  Message message = fwmark_rule(RTM_NEWRULE, version, fwmark, FIB_RULE_INVERT, FR_ACT_TO_TBL);
  if (priority) message.put_u32(FRA_PRIORITY, *priority);
  return send_rule(transport, std::move(message), flags_create_exclusive, Kind::FileAlreadyExists, Kind::AddRuleFailed,
                   [](const std::string& err) { ORVANEL_ERROR(log_target, "Failed to add fwmark rule: {}", err); });
}

Result<void> add_main_table_rule(Transport& transport, IpVersion version, std::optional<std::uint32_t> priority) {
  Message message = main_table_rule(RTM_NEWRULE, version, 0);
  if (priority) message.put_u32(FRA_PRIORITY, *priority);
  return send_rule(transport, std::move(message), flags_create_exclusive, Kind::FileAlreadyExists, Kind::AddRuleFailed,
                   [](const std::string& err) { ORVANEL_ERROR(log_target, "Failed to add main table rule: {}", err); });
}

Result<bool> put_back_fwmark_rule(Transport& transport, IpVersion version, std::uint32_t fwmark,
                                  std::uint32_t priority) {
  Message message = fwmark_rule(RTM_NEWRULE, version, fwmark, FIB_RULE_INVERT, FR_ACT_TO_TBL);
  message.put_u32(FRA_PRIORITY, priority);
  return send_rule_if_missing(transport, std::move(message), [](const std::string& err) {
    ORVANEL_ERROR(log_target, "Failed to add fwmark rule: {}", err);
  });
}

Result<bool> put_back_main_table_rule(Transport& transport, IpVersion version, std::uint32_t priority) {
  Message message = main_table_rule(RTM_NEWRULE, version, 0);
  message.put_u32(FRA_PRIORITY, priority);
  return send_rule_if_missing(transport, std::move(message), [](const std::string& err) {
    ORVANEL_ERROR(log_target, "Failed to add main table rule: {}", err);
  });
}

}  // namespace orvanel_nuvrel::netlink
