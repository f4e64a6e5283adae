// A request body of each of the three methods as a client may send it,
// through the daemon's own decoding (wire check, then protobuf) up to the
// status a failure is answered with; for a create request further through
// the conversion into an InterfaceConfiguration and the Host built from it,
// the road of every create call before the kernel is involved. The first
// byte picks the method, the rest is the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "client.pb.h"
#include "fuzz_check.hpp"
#include "orvanel_nuvrel/model/host.hpp"
#include "service/calls/conversion.hpp"
#include "service/grpc/request_decoding.hpp"

namespace {

grpc::ByteBuffer body(const std::uint8_t* data, std::size_t size) {
  grpc::Slice slice(data, size);
  return grpc::ByteBuffer(&slice, 1);
}

// A message the daemon accepted reads back the same after a round trip.
template <class Message>
void check_round_trip(const Message& message) {
  Message again;
  FUZZ_CHECK(again.ParseFromString(message.SerializeAsString()));
  FUZZ_CHECK(again.SerializeAsString() == message.SerializeAsString());
}

template <class Message>
std::optional<Message> decoded(const std::uint8_t* data, std::size_t size) {
  auto message = kestrune::service::decode_request<Message>(body(data, size));
  if (!message) {
    // Every refusal is a status with a text the client can be shown.
    FUZZ_CHECK(!message.error().ok());
    FUZZ_CHECK(!message.error().error_message().empty());
    return std::nullopt;
  }
  check_round_trip(*message);
  return std::move(*message);
}

void create(const client::CreateInterfaceRequest& request);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Invalid UTF-8 in a string field is a normal refusal here, not news.
  static const bool ready = (google::protobuf::SetLogHandler(nullptr), grpc_init(), true);
  (void)ready;
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      if (auto request = decoded<client::CreateInterfaceRequest>(data + 1, size - 1)) create(*request);
      break;
    case 1: (void)decoded<client::RemoveInterfaceRequest>(data + 1, size - 1); break;
    case 2: (void)decoded<client::ReadInterfaceDataRequest>(data + 1, size - 1); break;
  }
  return 0;
}

namespace {

void create(const client::CreateInterfaceRequest& request) {
  if (!request.has_config()) return;
  (void)kestrune::service::split_dns(request.dns());

  const client::InterfaceConfig message = request.config();
  auto config = kestrune::service::interface_configuration_from_message(message);
  if (!config) {
    FUZZ_CHECK(!config.error().message.empty());
    return;
  }
  FUZZ_CHECK(config->name == message.name());
  FUZZ_CHECK(config->peers.size() == static_cast<std::size_t>(message.peers_size()));
  // Every peer read back from a host converts to a message that converts
  // back to the same peer.
  for (const auto& peer : config->peers) {
    const auto again = kestrune::service::peer_from_message(kestrune::service::peer_to_message(peer));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->public_key == peer.public_key && again->allowed_ips == peer.allowed_ips);
  }

  const auto host = orvanel_nuvrel::Host::from_configuration(*config);
  if (host) {
    FUZZ_CHECK(host->listen_port == static_cast<std::uint16_t>(config->port));
    FUZZ_CHECK(host->peers.size() <= config->peers.size());
    // Secrets stay out of the forms that reach log lines: with every secret
    // replaced, the debug forms read exactly the same. (Comparing forms
    // rather than searching them for the key text: a client may well put
    // that text in a field that is printed, such as the name.)
    auto blind_config = *config;
    blind_config.prvkey = "-";
    for (auto& peer : blind_config.peers) {
      if (peer.preshared_key) peer.preshared_key = orvanel_nuvrel::Key{};
    }
    FUZZ_CHECK(blind_config.debug() == config->debug());
    auto blind_host = *host;
    blind_host.private_key = orvanel_nuvrel::Key{};
    for (auto& [key, peer] : blind_host.peers) {
      if (peer.preshared_key) peer.preshared_key = orvanel_nuvrel::Key{};
    }
    FUZZ_CHECK(blind_host.debug() == host->debug());
  }
}

}  // namespace
