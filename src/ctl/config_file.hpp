#pragma once

// Reading a standard WireGuard configuration file ([Interface] and [Peer]
// sections) into what a CreateInterface request needs. Keys are checked and
// converted here so that a bad file is reported with its line before
// anything reaches the daemon; key material never appears in an error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_string.hpp"

namespace kestrune::ctl {

// A fault in the file; `line` is 0 for a fault of the file as a whole.
struct ConfigFileError {
  std::string file;
  std::size_t line = 0;
  std::string message;

  std::string display() const;  // "wg0.conf:7: ..." or "wg0.conf: ..."
  bool operator==(const ConfigFileError&) const = default;
};

struct PeerSection {
  std::string public_key_hex;
  std::optional<base::SecretString> preshared_key_hex;  // wiped when freed
  std::optional<std::string> endpoint;                  // numeric: "a.b.c.d:port" or "[v6]:port"
  std::vector<std::string> allowed_ips;                 // "address/prefix"
  std::optional<std::uint32_t> persistent_keepalive;
};

struct InterfaceFile {
  base::SecretString private_key_hex;  // wiped when freed
  std::vector<std::string> addresses;  // "address/prefix"
  std::optional<std::uint16_t> listen_port;
  std::vector<std::string> dns;  // servers and search domains, in file order
  std::vector<PeerSection> peers;
};

// Turns an endpoint's host and port into the numeric text the daemon
// accepts, or says why it cannot (without the port: the caller adds context).
using EndpointResolver =
    std::function<std::expected<std::string, std::string>(const std::string& host, std::uint16_t port)>;

// `file` names the source in errors only.
std::expected<InterfaceFile, ConfigFileError> parse_config_file(std::string_view text, std::string_view file,
                                                                const EndpointResolver& resolve);

// Reads at most 1 MiB of `path` and parses it. The text read is wiped
// before its memory is freed: it holds the private key. When the file
// cannot be read the error says why ("does not exist", "permission
// denied").
std::expected<InterfaceFile, ConfigFileError> read_config_file(const std::string& path,
                                                               const EndpointResolver& resolve);

// The interface name a file gives by default: its stem ("/etc/wg/home.conf" -> "home").
std::string default_interface_name(std::string_view path);

// The daemon's own rule for interface names (the host library's): empty
// when `name` keeps it, else why not ("it must not begin with \"-\"").
std::optional<std::string> interface_name_problem(std::string_view name);

}  // namespace kestrune::ctl
