#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink::testing {

// Deletes, through the rule listing as the daemon does, every "not fwmark
// `mark` lookup `mark`" and "lookup main suppress_prefixlength 0" rule of
// the family; the rules it found.
inline std::vector<PolicyRule> delete_tunnel_rules(IpVersion version, std::uint32_t mark) {
  std::vector<PolicyRule> found;
  const auto rules = list_rules(kernel_transport(), version);
  EXPECT_TRUE(rules.has_value());
  if (!rules) return found;
  for (const auto& rule : *rules) {
    if (rule.steering_mark() != mark && !rule.is_main_table_rule()) continue;
    EXPECT_TRUE(delete_rule(kernel_transport(), rule).has_value());
    found.push_back(rule);
  }
  return found;
}

}  // namespace orvanel_nuvrel::netlink::testing
