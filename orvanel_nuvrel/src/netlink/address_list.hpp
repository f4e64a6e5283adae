#pragma once

// The addresses a link holds, as the kernel lists them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "netlink/message.hpp"

#include "orvanel_nuvrel/model/net.hpp"
#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {

// The local addresses of the named link, of both families, in the kernel's
// order; none for a link that is gone.
Result<std::vector<IpAddr>> list_link_addresses(Transport& transport, std::string_view ifname);

// The dump request of the addresses of the link with `index`; the kernel
// is not relied on to filter by link, so the caller filters the replies.
Message link_address_dump(std::uint32_t index);

}  // namespace orvanel_nuvrel::netlink
