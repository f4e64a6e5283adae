#pragma once

// A full tunnel's own nftables table, one for each family the tunnel routes
// fully, named "kestrune-" and the interface's name. Three chains:
// - preraw (prerouting, raw): a packet for one of the tunnel's addresses
//   that arrives on another interface and comes from no local address is
//   dropped, so that nobody on the underlay can probe or inject into the
//   tunnel's connections from outside it;
// - premangle (prerouting, mangle): a UDP packet takes its connection's
//   mark;
// - postmangle (postrouting, mangle): the connection of a UDP packet that
//   leaves with the tunnel's mark keeps that mark,
// so that replies to the tunnel's own encrypted flows carry its mark and
// stay out of its routing table.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/model/error.hpp"
#include "orvanel_nuvrel/model/net.hpp"
#include "orvanel_nuvrel/netlink.hpp"
#include "orvanel_nuvrel/netlink_transport.hpp"

namespace orvanel_nuvrel {

// "kestrune-wg0".
std::string guard_table_name(std::string_view ifname);

// Whether a table of that name that is there already is ours to replace.
enum class GuardTableWrite : std::uint8_t {
  New,      // it is not: the batch fails as a whole should one exist
  Replace,  // it is: deleted and built anew in the same transaction
};

// The whole table as one libnftables JSON batch: the table is created,
// then its chains and rules. Every string in it is JSON-escaped and the
// addresses are printed from parsed values, so no interface name can change
// what the batch does. `addresses` of the other family are left out.
std::string guard_table_batch(std::string_view ifname, netlink::IpVersion version, std::uint32_t fwmark,
                              const std::vector<IpAddr>& addresses, GuardTableWrite write);
// Deleting that table.
std::string guard_table_deletion(std::string_view ifname, netlink::IpVersion version);

// The host's nftables as the tunnels need them; a fake stands in for tests.
class TunnelGuard {
 public:
  virtual ~TunnelGuard() = default;
  // Adds the tunnel's table of `version` for the addresses the link holds
  // now. New: a table of that name that exists already (another program's)
  // is left as it is and is the error. Replace: the tunnel's own table,
  // should it be there, is built anew (its addresses may have changed).
  virtual ApiResult add(std::string_view ifname, netlink::IpVersion version, std::uint32_t fwmark,
                        GuardTableWrite write) = 0;
  // Deletes it; a table that is gone already is no error.
  virtual ApiResult remove(std::string_view ifname, netlink::IpVersion version) = 0;
  // Whether a table of that name exists; false also when nftables cannot be
  // asked at all.
  virtual bool present(std::string_view ifname, netlink::IpVersion version) = 0;
};

// Through libnftables, in the running kernel; the library is loaded at the
// first batch, not before. The link's addresses are read over `transport`.
std::unique_ptr<TunnelGuard> nftables_tunnel_guard(netlink::Transport& transport);

}  // namespace orvanel_nuvrel
