#pragma once

// The addresses a link holds, as the kernel lists them.

#include <string_view>
#include <vector>

#include "orvanel_nuvrel/model/net.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {

// The local addresses of the named link, of both families, in the kernel's
// order; none for a link that is gone.
Result<std::vector<IpAddr>> list_link_addresses(Transport& transport, std::string_view ifname);

}  // namespace orvanel_nuvrel::netlink
