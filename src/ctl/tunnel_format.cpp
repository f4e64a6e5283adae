#include "ctl/tunnel_format.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "common/json_string.hpp"
#include "ctl/paint.hpp"
#include "ctl/show_format.hpp"
#include "ctl/text_table.hpp"

namespace kestrune::ctl {
namespace {

using paint::bold;
using paint::green;
using paint::Painter;
using paint::yellow;

// The combined case comes first, since either single test would also match a tunnel that routes
// both.
std::string routes_all(const operator_v1::TunnelSummary& tunnel) {
  if (tunnel.routes_all_ipv4() && tunnel.routes_all_ipv6()) return "ipv4, ipv6";
  if (tunnel.routes_all_ipv4()) return "ipv4";
  if (tunnel.routes_all_ipv6()) return "ipv6";
  return "no";
}

std::string since(const operator_v1::TunnelSummary& tunnel, std::uint64_t now) {
  if (!tunnel.has_created_at()) return "unknown";
  const auto created = tunnel.created_at();
  const auto elapsed = created >= 0 && static_cast<std::uint64_t>(created) <= now
                           ? format_duration(now - static_cast<std::uint64_t>(created)) + " ago"
                           : std::string("in the future");
  return fmt::format("{} ({})", format_utc(created), elapsed);
}

std::string json_bool(bool value) { return value ? "true" : "false"; }

// "yes (systemd-resolved)": which provider took the DNS, where known.
std::string dns_set_text(const operator_v1::TunnelSummary& tunnel) {
  if (!tunnel.has_dns_set()) return "unknown";
  if (!tunnel.dns_set()) return "no";
  return tunnel.has_dns_provider() ? fmt::format("yes ({})", tunnel.dns_provider()) : "yes";
}

}  // namespace

std::string backend_name(operator_v1::Backend backend) {
  switch (backend) {
    case operator_v1::BACKEND_KERNEL: return "kernel";
    case operator_v1::BACKEND_USERSPACE: return "userspace";
    // Also takes any value without a name here, so that the output still has a word for it.
    default: return "unknown";
  }
}

std::string format_tunnel_text(const operator_v1::Tunnel& tunnel, std::uint64_t now, bool colour) {
  const Painter paint{colour};
  std::string out = fmt::format("{}: {}\n", paint("interface", green, bold), paint(tunnel.name(), green));
  if (tunnel.has_public_key()) out += fmt::format("  {}: {}\n", paint("public key", bold), tunnel.public_key());
  // The message carries no private key. A public key is computed from a private one, so its
  // presence is what decides this line.
  if (tunnel.has_public_key()) out += fmt::format("  {}: (hidden)\n", paint("private key", bold));
  // Port 0 is left out here, whereas the JSON form prints it as 0.
  if (tunnel.listen_port() != 0) out += fmt::format("  {}: {}\n", paint("listening port", bold), tunnel.listen_port());
  // Hexadecimal here but decimal in the JSON form: 51820 shows as 0xca6c.
  if (tunnel.has_fwmark()) out += fmt::format("  {}: 0x{:x}\n", paint("fwmark", bold), tunnel.fwmark());
  for (const auto& peer : tunnel.peers()) {
    out += fmt::format("\n{}: {}\n", paint("peer", yellow, bold), paint(peer.public_key(), yellow));
    if (peer.has_preshared_key()) out += fmt::format("  {}: (hidden)\n", paint("preshared key", bold));
    if (peer.has_endpoint()) out += fmt::format("  {}: {}\n", paint("endpoint", bold), peer.endpoint());
    out += fmt::format("  {}: {}\n", paint("allowed ips", bold), format_allowed_ips(peer.allowed_ips(), colour));
    // A time of 0 counts as no handshake. The test also keeps negative values from the cast to
    // unsigned below, which would turn them into times far ahead.
    if (peer.has_latest_handshake() && peer.latest_handshake() > 0) {
      out += fmt::format("  {}: {}\n", paint("latest handshake", bold),
                         format_handshake_age(static_cast<std::uint64_t>(peer.latest_handshake()), now, colour));
    }
    // One counter above zero is enough to show both, so a peer that was sent data but never
    // answered still gets the line.
    if (peer.rx_bytes() != 0 || peer.tx_bytes() != 0) {
      out += fmt::format("  {}: {} received, {} sent\n", paint("transfer", bold), format_bytes(peer.rx_bytes(), colour),
                         format_bytes(peer.tx_bytes(), colour));
    }
    if (peer.has_persistent_keepalive()) {
      out += fmt::format("  {}: every {}\n", paint("persistent keepalive", bold),
                         format_duration(peer.persistent_keepalive(), colour));
    }
  }
  return out;
}

std::string format_tunnel_json(const operator_v1::Tunnel& tunnel) {
  std::string out = fmt::format("{{\"type\":\"tunnel\",\"interface\":{},\"backend\":{}",
                                text::json_string(tunnel.name()), text::json_string(backend_name(tunnel.backend())));
  if (tunnel.has_public_key()) out += fmt::format(",\"public_key\":{}", text::json_string(tunnel.public_key()));
  out += fmt::format(",\"listen_port\":{}", tunnel.listen_port());
  if (tunnel.has_fwmark()) out += fmt::format(",\"fwmark\":{}", tunnel.fwmark());
  out += ",\"peers\":[";
  bool first = true;
  for (const auto& peer : tunnel.peers()) {
    out += first ? "{" : ",{";
    first = false;
    out += fmt::format("\"public_key\":{},\"has_preshared_key\":{}", text::json_string(peer.public_key()),
                       json_bool(peer.has_preshared_key()));
    if (peer.has_endpoint()) out += fmt::format(",\"endpoint\":{}", text::json_string(peer.endpoint()));
    out += ",\"allowed_ips\":[";
    for (int i = 0; i < peer.allowed_ips_size(); ++i) {
      out += fmt::format("{}{}", i == 0 ? "" : ",", text::json_string(peer.allowed_ips(i)));
    }
    out += "]";
    if (peer.has_latest_handshake()) out += fmt::format(",\"latest_handshake\":{}", peer.latest_handshake());
    out += fmt::format(",\"rx_bytes\":{},\"tx_bytes\":{}", peer.rx_bytes(), peer.tx_bytes());
    if (peer.has_persistent_keepalive())
      out += fmt::format(",\"persistent_keepalive\":{}", peer.persistent_keepalive());
    out += "}";
  }
  out += "]}\n";
  return out;
}

std::string format_tunnel_list_text(const operator_v1::ListTunnelsResponse& list, std::uint64_t now) {
  if (list.tunnels().empty()) return {};
  std::vector<TableRow> rows{{"INTERFACE", "BACKEND", "ROUTES ALL", "DNS SET", "SINCE"}};
  for (const auto& tunnel : list.tunnels()) {
    rows.push_back(
        {tunnel.name(), backend_name(tunnel.backend()), routes_all(tunnel), dns_set_text(tunnel), since(tunnel, now)});
  }
  return format_text_table(rows);
}

std::string format_tunnel_list_json(const operator_v1::ListTunnelsResponse& list) {
  std::string out = "{\"type\":\"list\",\"tunnels\":[";
  bool first = true;
  for (const auto& tunnel : list.tunnels()) {
    out += first ? "" : ",";
    first = false;
    out += fmt::format(
        "{{\"name\":{},\"backend\":{},\"routes_all_ipv4\":{},\"routes_all_ipv6\":{},\"dns_set\":{},\"dns_provider\":{},"
        "\"created_at\":{}}}",
        text::json_string(tunnel.name()), text::json_string(backend_name(tunnel.backend())),
        json_bool(tunnel.routes_all_ipv4()), json_bool(tunnel.routes_all_ipv6()),
        tunnel.has_dns_set() ? json_bool(tunnel.dns_set()) : "null",
        tunnel.has_dns_provider() ? text::json_string(tunnel.dns_provider()) : "null",
        tunnel.has_created_at() ? std::to_string(tunnel.created_at()) : "null");
  }
  out += "]}\n";
  return out;
}

std::string format_tunnel_names(const operator_v1::ListTunnelsResponse& list) {
  std::string out;
  for (const auto& tunnel : list.tunnels()) out += tunnel.name() + "\n";
  return out;
}

}  // namespace kestrune::ctl
