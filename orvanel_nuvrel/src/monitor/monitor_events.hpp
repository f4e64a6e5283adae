#pragma once

// What the link and rule monitor reads from its rtnetlink multicast
// socket, reduced to what it acts on: a link that went away (by name) and
// a policy rule of one family that went away. Every other message is
// dropped. Nothing of a message is used before it has been checked, and a
// message that fails a check is skipped without touching the rest.

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::detail {

struct MonitorEvents {
  std::set<std::string> links_gone;
  std::set<netlink::IpVersion> rule_families_gone;
  // The kernel dropped messages (NLMSG_OVERRUN): every tunnel is checked.
  bool overrun = false;
  // No message: the time the owner asked to be called again has come.
  bool due = false;

  bool empty() const { return links_gone.empty() && rule_families_gone.empty() && !overrun && !due; }
};

// Adds the events of one datagram to `events`.
void decode_monitor_datagram(std::span<const std::uint8_t> datagram, MonitorEvents& events);

}  // namespace orvanel_nuvrel::detail
