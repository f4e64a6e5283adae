#pragma once

// Kernel messaging over netlink: links and addresses (rtnetlink), the
// WireGuard generic-netlink family, routes and policy rules. Every call is
// blocking and uses sockets of its own for exactly one exchange.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanel_nuvrel/host.hpp"
#include "orvanel_nuvrel/net.hpp"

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
  };

  explicit NetlinkTransportError(Kind kind) : kind_(kind) {}
  // SocketError: "{strerror} (os error {errno})" built from `errno_value`.
  static NetlinkTransportError socket_error(int errno_value);
  // ReadResponse: the decoder's description (kept, never displayed).
  static NetlinkTransportError read_response(std::string description);
  // PayloadError: the kernel's error reply (signed code as received and the
  // echoed request header bytes).
  static NetlinkTransportError payload_error(std::int32_t code, std::vector<std::uint8_t> echoed_header);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::int32_t kernel_code() const { return kernel_code_; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const NetlinkTransportError&) const = default;

 private:
  Kind kind_;
  std::string text_;  // SocketError text or ReadResponse description
  std::int32_t kernel_code_ = 0;
  std::vector<std::uint8_t> echoed_header_;
};

template <class T>
using Result = std::expected<T, NetlinkTransportError>;

enum class IpVersion : std::uint8_t { IPv4, IPv6 };

// Links and addresses.
Result<void> create_wireguard_link(std::string_view ifname);
Result<void> delete_wireguard_link(std::string_view ifname);
Result<std::optional<std::uint32_t>> get_link_index(std::string_view ifname);
Result<void> add_link_address(std::string_view ifname, const IpAddrMask& address);
Result<void> flush_link_addresses(std::string_view ifname);
Result<void> set_link_mtu(std::string_view ifname, std::uint32_t mtu);

// WireGuard device state.
Result<void> set_host(std::string_view ifname, const Host& host);
Result<Host> get_host(std::string_view ifname);

// Routes and policy rules.
Result<void> add_route(std::string_view ifname, const IpAddrMask& destination, std::optional<std::uint32_t> table);
Result<void> add_fwmark_rule(IpVersion version, std::uint32_t fwmark);
Result<void> add_main_table_rule(IpVersion version);
Result<void> delete_fwmark_rule(IpVersion version, std::uint32_t fwmark);
// Repeats delete_fwmark_rule until the kernel has no such rule left. The
// kernel files a rule added without a priority under a new priority each
// time, so repeating an interface's routing set-up leaves several copies;
// they all carry this interface's own mark and table.
Result<void> delete_fwmark_rules(IpVersion version, std::uint32_t fwmark);
Result<void> delete_main_table_rule(IpVersion version);

}  // namespace orvanel_nuvrel::netlink
