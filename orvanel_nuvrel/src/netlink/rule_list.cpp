// The policy rules the kernel holds: listing them, telling this system's
// two rule shapes apart from every other rule, and deleting one listed
// rule exactly (by its priority), never a look-alike of another program.

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

#include "netlink/attributes.hpp"
#include "netlink/constants.hpp"
#include "netlink/engine.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {
namespace {

using Kind = NetlinkTransportError::Kind;

std::uint8_t address_family(IpVersion version) { return version == IpVersion::IPv4 ? AF_INET : AF_INET6; }

// Stores a checked u32 attribute.
Result<void> store_u32(const nlattr& attribute, std::string_view what, std::optional<std::uint32_t>& target) {
  auto value = read_u32(attribute, what);
  if (!value) return std::unexpected(std::move(value.error()));
  target = *value;
  return {};
}

Result<void> read_rule_attribute(const nlattr& attribute, PolicyRule& rule) {
  std::optional<std::uint32_t> value;
  switch (mnl_attr_get_type(&attribute)) {
    case FRA_PRIORITY: {
      auto read = store_u32(attribute, "FRA_PRIORITY", value);
      if (read) rule.priority = *value;
      return read;
    }
    case FRA_TABLE: {
      auto read = store_u32(attribute, "FRA_TABLE", value);
      if (read) rule.table = *value;
      return read;
    }
    case FRA_FWMARK: return store_u32(attribute, "FRA_FWMARK", rule.fwmark);
    case FRA_FWMASK: return store_u32(attribute, "FRA_FWMASK", rule.fwmask);
    case FRA_SUPPRESS_PREFIXLEN: {
      // Sent for every rule; all bits set means the rule suppresses nothing.
      auto read = store_u32(attribute, "FRA_SUPPRESS_PREFIXLEN", value);
      if (read && *value != std::numeric_limits<std::uint32_t>::max()) rule.suppress_prefixlen = value;
      return read;
    }
    case FRA_PROTOCOL: return {};  // who added it; says nothing about what it matches
    default:
      // Addresses, interfaces, ports, uid range, goto...: a selector or an
      // action this system's rules never carry.
      rule.other_selectors = true;
      return {};
  }
}

Result<std::optional<PolicyRule>> read_rule(const Reply& reply, IpVersion version) {
  const auto header = reply.family_header<fib_rule_hdr>();
  // The dump is not relied on to filter by family.
  if (header.family != address_family(version)) return std::nullopt;
  PolicyRule rule;
  rule.version = version;
  rule.table = header.table;
  rule.action = header.action;
  rule.flags = header.flags;
  rule.other_selectors = header.src_len != 0 || header.dst_len != 0 || header.tos != 0;
  auto read = for_each_attribute(reply.attributes(sizeof(fib_rule_hdr)), "rule attributes",
                                 [&](const nlattr& attribute) { return read_rule_attribute(attribute, rule); });
  if (!read) return std::unexpected(std::move(read.error()));
  return rule;
}

bool is_family_unsupported(const NetlinkTransportError& error) {
  const std::int32_t code = error.kernel_code();
  return error.kind() == Kind::PayloadError && (code == -EAFNOSUPPORT || code == EAFNOSUPPORT);
}

}  // namespace

std::optional<std::uint32_t> PolicyRule::steering_mark() const {
  const bool shape = action == FR_ACT_TO_TBL && flags == FIB_RULE_INVERT && fwmark && *fwmark != 0 &&
                     table == *fwmark && (!fwmask || *fwmask == std::numeric_limits<std::uint32_t>::max()) &&
                     !suppress_prefixlen && !other_selectors;
  if (!shape) return std::nullopt;
  return fwmark;
}

bool PolicyRule::is_main_table_rule() const {
  return action == FR_ACT_TO_TBL && flags == 0 && table == RT_TABLE_MAIN && suppress_prefixlen == 0u && !fwmark &&
         !fwmask && !other_selectors;
}

Result<std::vector<PolicyRule>> list_rules(Transport& transport, IpVersion version) {
  Message request(RTM_GETRULE);
  fib_rule_hdr header{};
  header.family = address_family(version);
  request.put_header(header);
  const auto replies = netlink_request(transport, std::move(request), flags_dump);
  // A kernel without that family (IPv6 disabled at boot) has no rules in it.
  if (!replies && is_family_unsupported(replies.error())) return std::vector<PolicyRule>{};
  if (!replies) return std::unexpected(replies.error());
  std::vector<PolicyRule> rules;
  for (const Reply& reply : *replies) {
    if (!reply.is_data() || reply.type() != RTM_NEWRULE) continue;
    auto rule = read_rule(reply, version);
    if (!rule) return std::unexpected(std::move(rule.error()));
    if (*rule) rules.push_back(**rule);
  }
  return rules;
}

Result<void> delete_rule(Transport& transport, const PolicyRule& rule) {
  Message message(RTM_DELRULE);
  fib_rule_hdr header{};
  header.family = address_family(rule.version);
  header.table = rule.table <= std::numeric_limits<std::uint8_t>::max() ? rule.table : RT_TABLE_UNSPEC;
  header.action = rule.action;
  header.flags = rule.flags;
  message.put_header(header);
  // The priority makes the kernel delete this rule and no other that matches alike.
  message.put_u32(FRA_PRIORITY, rule.priority);
  message.put_u32(FRA_TABLE, rule.table);
  if (rule.fwmark) message.put_u32(FRA_FWMARK, *rule.fwmark);
  if (rule.fwmask) message.put_u32(FRA_FWMASK, *rule.fwmask);
  if (rule.suppress_prefixlen) message.put_u32(FRA_SUPPRESS_PREFIXLEN, *rule.suppress_prefixlen);

  const auto replies = netlink_request(transport, std::move(message), flags_request_ack);
  if (replies || replies.error().kind() == Kind::NotFound) return {};
  if (rule.fwmark) {
    ORVANEL_ERROR(log_target, "Failed to delete {} rule: {}", *rule.fwmark, replies.error().display());
  } else {
    ORVANEL_ERROR(log_target, "Failed to delete WireGuard interface rule: {}", replies.error().display());
  }
  return std::unexpected(NetlinkTransportError(Kind::DeleteRuleFailed));
}

}  // namespace orvanel_nuvrel::netlink
