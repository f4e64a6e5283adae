#pragma once

// Reading attributes the kernel sent. Nothing is used before it has been
// checked: a list must consist of whole attributes, and each attribute is
// validated for its type and length (libmnl) before its payload is read. A
// reply that fails a check is reported as ReadResponse.

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orvanel_nuvrel/netlink.hpp"

namespace orvanel_nuvrel::netlink {

// ReadResponse carrying "malformed {what}".
NetlinkTransportError malformed(std::string_view what);

// True when `bytes` holds nothing but whole attributes: each at least a
// header long and ending within the bytes.
bool is_attribute_chain(std::span<const std::uint8_t> bytes);

std::span<const std::uint8_t> payload_of(const nlattr& attribute);

// The IPv4 (4 bytes) or IPv6 (16 bytes) address `bytes` holds; none for
// any other length.
std::optional<IpAddr> ip_address_of(std::span<const std::uint8_t> bytes);

// Calls `visit(const nlattr&)`, which returns Result<void>, for each
// attribute in order, and stops at the first error.
template <class Visit>
Result<void> for_each_attribute(std::span<const std::uint8_t> bytes, std::string_view what, Visit&& visit) {
  if (!is_attribute_chain(bytes)) return std::unexpected(malformed(what));
  struct Context {
    Visit* visit;
    std::optional<NetlinkTransportError> error;
  } context{&visit, std::nullopt};
  mnl_attr_parse_payload(
      bytes.data(), bytes.size(),
      [](const nlattr* attribute, void* data) -> int {
        auto& walk = *static_cast<Context*>(data);
        Result<void> step = (*walk.visit)(*attribute);
        if (step) return MNL_CB_OK;
        walk.error = std::move(step.error());
        return MNL_CB_ERROR;
      },
      &context);
  if (context.error) return std::unexpected(std::move(*context.error));
  return {};
}

// The same over the attributes nested in `nest`, which must be a valid nest.
template <class Visit>
Result<void> for_each_nested(const nlattr& nest, std::string_view what, Visit&& visit) {
  if (mnl_attr_validate(&nest, MNL_TYPE_NESTED) < 0) return std::unexpected(malformed(what));
  return for_each_attribute(payload_of(nest), what, std::forward<Visit>(visit));
}

Result<std::uint8_t> read_u8(const nlattr& attribute, std::string_view what);
Result<std::uint16_t> read_u16(const nlattr& attribute, std::string_view what);
Result<std::uint32_t> read_u32(const nlattr& attribute, std::string_view what);
Result<std::uint64_t> read_u64(const nlattr& attribute, std::string_view what);
// A binary payload of exactly `length` bytes.
Result<std::span<const std::uint8_t>> read_exact(const nlattr& attribute, std::size_t length, std::string_view what);
// A NUL-terminated text; what follows its first NUL byte is dropped.
Result<std::string> read_string(const nlattr& attribute, std::string_view what);
// A binary payload of any length.
Result<std::span<const std::uint8_t>> read_binary(const nlattr& attribute, std::string_view what);

}  // namespace orvanel_nuvrel::netlink
