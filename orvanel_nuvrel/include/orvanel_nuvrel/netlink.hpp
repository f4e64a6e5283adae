#pragma once

// Kernel messaging over netlink: links and addresses (rtnetlink), the
// WireGuard generic-netlink family, routes and policy rules. Every call is
// blocking and opens channels of its own, at most one per protocol, used by
// each of its exchanges in turn and closed before it returns, on the
// transport it is given: the kernel's, or a test's scripted one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/model/host.hpp"
#include "orvanel_nuvrel/model/net.hpp"
#include "orvanel_nuvrel/netlink_transport.hpp"

namespace orvanel_nuvrel::netlink {

class NetlinkTransportError {
 public:
  // Declaration order is the enumeration's order and must not change.
  enum class Kind : std::uint8_t {
    UnexpectedPayload,
    SendFailure,
    AttributeNotFound,
    SocketError,
    ReadResponse,
    PayloadError,
    CreateLinkFailed,
    DeleteLinkFailed,
    FileAlreadyExists,
    AddRouteFailed,
    NotFound,
    AddRuleFailed,
    DeleteRuleFailed,
    DumpInterrupted,
    NotWireGuardLink,
  };

  explicit NetlinkTransportError(Kind kind) : kind_(kind) {}
  // SocketError: "{strerror} (os error {errno})" built from `errno_value`.
  static NetlinkTransportError socket_error(int errno_value);
  // ReadResponse: the decoder's description (kept, never displayed).
  static NetlinkTransportError read_response(std::string description);
  // PayloadError: the kernel's error reply (signed code as received and the
  // echoed request header bytes).
  static NetlinkTransportError payload_error(std::int32_t code, std::vector<std::uint8_t> echoed_header);
  // NotWireGuardLink: a link named `ifname` exists and is of `kind` (none:
  // the link has no kind, like a physical device or the loopback).
  static NetlinkTransportError not_wireguard_link(std::string_view ifname, const std::optional<std::string>& kind);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::int32_t kernel_code() const { return kernel_code_; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const NetlinkTransportError&) const = default;

 private:
  Kind kind_;
  std::string text_;  // SocketError text, ReadResponse description or NotWireGuardLink text
  std::int32_t kernel_code_ = 0;
  std::vector<std::uint8_t> echoed_header_;
};

template <class T>
using Result = std::expected<T, NetlinkTransportError>;

enum class IpVersion : std::uint8_t { IPv4, IPv6 };

// Links and addresses.
// An existing link of that name counts as created only when it is a
// WireGuard link; any other gives NotWireGuardLink and is left untouched.
Result<void> create_wireguard_link(Transport& transport, std::string_view ifname);
// As create_wireguard_link, except that a kernel without WireGuard at all
// gives false, logged by nobody: it answers the link kind "wireguard" with
// "not supported" and the generic-netlink family "wireguard" is unknown.
Result<bool> create_wireguard_link_where_supported(Transport& transport, std::string_view ifname);
Result<void> delete_wireguard_link(Transport& transport, std::string_view ifname);
// Deletes the named link whatever its kind (a userspace device's TUN link).
Result<void> delete_link(Transport& transport, std::string_view ifname);
Result<std::optional<std::uint32_t>> get_link_index(Transport& transport, std::string_view ifname);
Result<void> add_link_address(Transport& transport, std::string_view ifname, const IpAddrMask& address);
Result<void> flush_link_addresses(Transport& transport, std::string_view ifname);
Result<void> set_link_mtu(Transport& transport, std::string_view ifname, std::uint32_t mtu);
// Brings the named link up; a missing link is NotFound.
Result<void> set_link_up(Transport& transport, std::string_view ifname);
// The link's kind ("wireguard", "dummy", "bridge"...), or none for a link
// without one. A missing link is the kernel's error.
Result<std::optional<std::string>> get_link_kind(Transport& transport, std::string_view ifname);
// The names of every link of kind "wireguard".
Result<std::vector<std::string>> wireguard_link_names(Transport& transport);

// WireGuard device state.
Result<void> set_host(Transport& transport, std::string_view ifname, const Host& host);
Result<Host> get_host(Transport& transport, std::string_view ifname);

// Routes and policy rules.
Result<void> add_route(Transport& transport, std::string_view ifname, const IpAddrMask& destination,
                       std::optional<std::uint32_t> table);
// The same for each destination, the link looked up once and the route
// messages sent in batches, each read back before the next goes: a refused
// route fails the call, though the kernel may have added others of its batch.
Result<void> add_routes(Transport& transport, std::string_view ifname, std::span<const IpAddrMask> destinations,
                        std::optional<std::uint32_t> table);
// Without a priority the kernel files the rule just before the last one it
// holds; with one (putting back a rule another program deleted) exactly there.
Result<void> add_fwmark_rule(Transport& transport, IpVersion version, std::uint32_t fwmark,
                             std::optional<std::uint32_t> priority = {});
Result<void> add_main_table_rule(Transport& transport, IpVersion version, std::optional<std::uint32_t> priority = {});
// The same two rules put back at `priority`: true when the kernel added the
// rule, false when it held an identical one there already.
Result<bool> put_back_fwmark_rule(Transport& transport, IpVersion version, std::uint32_t fwmark,
                                  std::uint32_t priority);
Result<bool> put_back_main_table_rule(Transport& transport, IpVersion version, std::uint32_t priority);

// A policy rule as the kernel lists it, reduced to what tells the two rule
// shapes above apart from the rules of other programs.
struct PolicyRule {
  IpVersion version = IpVersion::IPv4;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;  // FRA_TABLE when the kernel sends it, else the header's
  std::uint8_t action = 0;
  std::uint32_t flags = 0;
  std::optional<std::uint32_t> fwmark;
  std::optional<std::uint32_t> fwmask;
  std::optional<std::uint32_t> suppress_prefixlen;
  // Any other selector or action (addresses, tos, interfaces, ports, uid
  // range, goto...): such a rule is never one of the two shapes.
  bool other_selectors = false;

  // M when the rule is "not fwmark M lookup M", as add_fwmark_rule adds it.
  std::optional<std::uint32_t> steering_mark() const;
  // True for "lookup main suppress_prefixlength 0", as add_main_table_rule adds it.
  bool is_main_table_rule() const;
  bool operator==(const PolicyRule&) const = default;
};

// Every rule of the family, in the kernel's order.
Result<std::vector<PolicyRule>> list_rules(Transport& transport, IpVersion version);
// Deletes the listed rule itself: the request names its priority, so the
// kernel never takes another rule that happens to match alike. A rule that
// is gone already counts as deleted.
Result<void> delete_rule(Transport& transport, const PolicyRule& rule);

}  // namespace orvanel_nuvrel::netlink
