#pragma once

// Conversions between control-protocol messages and host-library records.
// Pure: they touch neither the host nor the log.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "client.pb.h"
#include "orvanel_nuvrel/model/host.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace kestrune::service {

// Why a request could not be converted; `message` is the text the client
// is answered with, e.g. "Failed to parse public key".
struct ConversionError {
  std::string message;
  bool operator==(const ConversionError&) const = default;
};

std::expected<orvanel_nuvrel::InterfaceConfiguration, ConversionError> interface_configuration_from_message(
    client::InterfaceConfig message);
std::expected<orvanel_nuvrel::Peer, ConversionError> peer_from_message(const client::Peer& message);
client::Peer peer_to_message(orvanel_nuvrel::Peer peer);
client::InterfaceData interface_data_from_host(orvanel_nuvrel::Host host);

// The `dns` text of a create request split at commas: pieces that are IP
// addresses become DNS servers, every other piece a search domain.
struct DnsSettings {
  std::vector<orvanel_nuvrel::IpAddr> servers;
  std::vector<std::string> search_domains;
};
DnsSettings split_dns(std::string_view dns);

}  // namespace kestrune::service
