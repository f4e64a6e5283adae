// Checked reads of kernel attributes.

#include "netlink/attributes.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace orvanel_nuvrel::netlink {

// Attribute bytes are checked here before their values are handed out. is_attribute_chain proves
// that a list can be walked within its bounds, and the read functions then validate one
// attribute's payload and return either its value or a ReadResponse error naming the `what` they
// were given. Scalars and strings are returned as values, but binary reads return spans into the
// attribute itself, so the message buffer must outlive them.
NetlinkTransportError malformed(std::string_view what) {
  return NetlinkTransportError::read_response(fmt::format("malformed {}", what));
}

bool is_attribute_chain(std::span<const std::uint8_t> bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    if (left < sizeof(nlattr)) return false;
    nlattr header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    // A length below the header size must fail: with nla_len 0 the offset would never advance and
    // the loop would not end. The length excludes padding, so it is compared with what is left
    // before it is rounded up.
    if (header.nla_len < sizeof(nlattr) || header.nla_len > left) return false;
    // The last attribute may end without its alignment padding.
    offset += std::min<std::size_t>(MNL_ALIGN(header.nla_len), left);
  }
  return true;
}

std::span<const std::uint8_t> payload_of(const nlattr& attribute) {
  return {static_cast<const std::uint8_t*>(mnl_attr_get_payload(&attribute)), mnl_attr_get_payload_len(&attribute)};
}

std::optional<IpAddr> ip_address_of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) {
    std::array<std::uint8_t, 4> octets;
    std::ranges::copy(bytes, octets.begin());
    return IpAddr::v4(octets);
  }
  if (bytes.size() == 16) {
    std::array<std::uint8_t, 16> octets;
    std::ranges::copy(bytes, octets.begin());
    return IpAddr::v6(octets);
  }
  return std::nullopt;
}

namespace {

// Validation comes before Get, which reads a fixed number of bytes without looking at the payload
// length. A two-byte payload read as U32 therefore ends as an error instead of a read past the
// attribute.
template <class T, auto Get>
Result<T> read_scalar(const nlattr& attribute, mnl_attr_data_type type, std::string_view what) {
  if (mnl_attr_validate(&attribute, type) < 0) return std::unexpected(malformed(what));
  return static_cast<T>(Get(&attribute));
}

}  // namespace

Result<std::uint8_t> read_u8(const nlattr& attribute, std::string_view what) {
  return read_scalar<std::uint8_t, mnl_attr_get_u8>(attribute, MNL_TYPE_U8, what);
}

Result<std::uint16_t> read_u16(const nlattr& attribute, std::string_view what) {
  return read_scalar<std::uint16_t, mnl_attr_get_u16>(attribute, MNL_TYPE_U16, what);
}

Result<std::uint32_t> read_u32(const nlattr& attribute, std::string_view what) {
  return read_scalar<std::uint32_t, mnl_attr_get_u32>(attribute, MNL_TYPE_U32, what);
}

Result<std::uint64_t> read_u64(const nlattr& attribute, std::string_view what) {
  return read_scalar<std::uint64_t, mnl_attr_get_u64>(attribute, MNL_TYPE_U64, what);
}

Result<std::span<const std::uint8_t>> read_exact(const nlattr& attribute, std::size_t length, std::string_view what) {
  if (mnl_attr_validate2(&attribute, MNL_TYPE_BINARY, length) < 0) return std::unexpected(malformed(what));
  return payload_of(attribute);
}

Result<std::string> read_string(const nlattr& attribute, std::string_view what) {
  // The check demands a NUL as the last payload byte, so the copy below stops inside the payload;
  // an empty payload fails.
  if (mnl_attr_validate(&attribute, MNL_TYPE_NUL_STRING) < 0) return std::unexpected(malformed(what));
  return std::string(mnl_attr_get_str(&attribute));
}

Result<std::span<const std::uint8_t>> read_binary(const nlattr& attribute, std::string_view what) {
  if (mnl_attr_validate(&attribute, MNL_TYPE_BINARY) < 0) return std::unexpected(malformed(what));
  return payload_of(attribute);
}

}  // namespace orvanel_nuvrel::netlink
