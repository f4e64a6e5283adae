// Key, address, DNS and tunnel record text parsing with untrusted text. The
// first byte picks the parser, the rest is the text. Besides surviving any
// input, each parser must agree with its own printed form.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "orvanel_nuvrel/model/key.hpp"
#include "orvanel_nuvrel/model/net.hpp"
#include "orvanel_nuvrel/tunnel_record.hpp"
#include "service/calls/conversion.hpp"

namespace {

using orvanel_nuvrel::IpAddr;
using orvanel_nuvrel::IpAddrMask;
using orvanel_nuvrel::Key;
using orvanel_nuvrel::SocketAddr;

std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) { return std::tolower(c); });
  return result;
}

void check_key_parse(std::string_view text) {
  const auto key = Key::parse(text);
  if (text.size() == 64) {
    FUZZ_CHECK(key.has_value() == Key::from_hex(text).has_value());
  }
  if (!key) return;
  // Canonical Base64 only: whatever parsed is exactly what the key prints.
  if (text.size() != 64) FUZZ_CHECK(key->display() == text);
  FUZZ_CHECK(Key::parse(key->display()) == key);
  FUZZ_CHECK(Key::parse(key->to_hex()) == key);
}

void check_key_from_hex(std::string_view text) {
  const auto key = Key::from_hex(text);
  if (!key) return;
  FUZZ_CHECK(text.size() == 64);
  FUZZ_CHECK(key->to_hex() == lower(text));
}

void check_ip_addr_mask(std::string_view text) {
  const auto mask = IpAddrMask::parse(text);
  if (!mask) return;
  FUZZ_CHECK(mask->cidr <= (mask->ip.is_v4() ? 32 : 128));
  const std::string printed = mask->display();
  const auto again = IpAddrMask::parse(printed);
  FUZZ_CHECK(again.has_value() && *again == *mask);
  FUZZ_CHECK(IpAddr::parse(text.substr(0, text.find('/'))) == mask->ip);
}

void check_socket_addr(std::string_view text) {
  const auto address = SocketAddr::parse(text);
  if (!address) return;
  FUZZ_CHECK(SocketAddr::parse(address->display()) == address);
}

void check_split_dns(std::string_view text) {
  const auto settings = kestrune::service::split_dns(text);
  // One entry per comma-separated piece, none lost and none invented.
  const auto pieces = static_cast<std::size_t>(std::ranges::count(text, ',')) + 1;
  FUZZ_CHECK(settings.servers.size() + settings.search_domains.size() == pieces);
  for (const IpAddr& server : settings.servers) FUZZ_CHECK(IpAddr::parse(server.display()) == server);
  for (const std::string& domain : settings.search_domains) {
    FUZZ_CHECK(domain.find(',') == std::string::npos);
    FUZZ_CHECK(!IpAddr::parse(domain).has_value());
  }
}

// A record file is read back by the daemon as root after a restart: any text
// is refused or taken whole, and what is taken is written the same way again.
void check_tunnel_record(std::string_view text) {
  const auto record = orvanel_nuvrel::TunnelRecord::parse(text);
  if (!record) return;
  const std::string written = record->serialize();
  const auto again = orvanel_nuvrel::TunnelRecord::parse(written);
  FUZZ_CHECK(again.has_value() && *again == *record);
  FUZZ_CHECK(again->serialize() == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: check_key_parse(text); break;
    case 1: check_key_from_hex(text); break;
    case 2: check_ip_addr_mask(text); break;
    case 3: check_socket_addr(text); break;
    case 4: check_split_dns(text); break;
    case 5: check_tunnel_record(text); break;
  }
  return 0;
}
