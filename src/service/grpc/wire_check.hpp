#pragma once

// A strict walk over a serialized protobuf message, driven by its
// descriptor. libprotobuf's parser accepts known fields with the wrong wire
// type and names no field when it fails; this check runs first and says
// which field is at fault, innermost first, as the control protocol reports
// decoding failures.

#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace kestrune::service {

// Nesting deeper than this (messages and groups) is refused.
inline constexpr int wire_nesting_limit = 100;

struct WireFault {
  // "Peer.public_key: InterfaceConfig.peers: " ... innermost field first.
  std::string context;
  // What is wrong, e.g. "invalid string value: data is not UTF-8 encoded".
  std::string fault;

  // "failed to decode Protobuf message: " + context + fault
  std::string display() const;
};

std::expected<void, WireFault> check_wire(const google::protobuf::Descriptor& descriptor, std::string_view bytes);

}  // namespace kestrune::service
