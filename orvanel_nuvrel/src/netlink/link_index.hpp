#pragma once

// The link look-up by name, within an operation's session.

#include <cstdint>
#include <optional>
#include <string_view>

#include "netlink/engine.hpp"

namespace orvanel_nuvrel::netlink {

// The index of the link named `ifname`, none when there is no such link.
Result<std::optional<std::uint32_t>> get_link_index(Session& session, std::string_view ifname);

}  // namespace orvanel_nuvrel::netlink
