// Logging of replies the operations skip.

#include "netlink/reply.hpp"

#include "netlink/constants.hpp"
#include "orvanel_nuvrel/log.hpp"

namespace orvanel_nuvrel::netlink {

void log_unknown_response() { ORVANEL_DEBUG(log_target, "unknown nlmsg response"); }

}  // namespace orvanel_nuvrel::netlink
