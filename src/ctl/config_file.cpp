#include "ctl/config_file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/os_error.hpp"
#include "base/secret_string.hpp"
#include "base/unique_fd.hpp"
#include "ctl/endpoint.hpp"
#include "ctl/shown_text.hpp"
#include "orvanel_nuvrel/host_operations/validation.hpp"
#include "orvanel_nuvrel/model/key.hpp"
#include "orvanel_nuvrel/model/net.hpp"

namespace kestrune::ctl {
namespace {

constexpr std::size_t max_file_size = 1024 * 1024;

// wg-quick's interface keys that need a program of their own around the
// interface; the daemon offers none of them, so a file using one is refused
// rather than half applied.
constexpr std::array unsupported_interface_keys{"preup", "postup", "predown", "postdown", "saveconfig", "fwmark"};

// The daemon's interfaces keep the kernel's WireGuard MTU and choose their
// routing table themselves: a file may say so, and nothing else.
constexpr std::string_view daemon_mtu = "1420";
constexpr std::string_view daemon_table = "auto";

// Takes '\r' off as well, so files with CRLF line ends parse alike. The result is a view into the
// same buffer, which keeps key text from being copied.
std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// A key name is echoed in errors only when it cannot be key material: a
// stray Base64 key on a line of its own ends in "=" and would otherwise be
// read as a key name.
std::string shown_name(std::string_view name) {
  // PersistentKeepalive, the longest key known here, has 19 letters and fits; a 44-character key
  // does not.
  const bool word = !name.empty() && name.size() <= 24 &&
                    std::ranges::all_of(name, [](unsigned char c) { return std::isalpha(c) != 0; });
  return word ? quoted(name) : std::string("(not shown)");
}

// Empty pieces are kept: "a,,b" gives three and an empty value gives one. The callers then refuse
// the empty piece, so a stray comma is an error and not silently dropped.
std::vector<std::string_view> comma_list(std::string_view value) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto comma = value.find(',');
    pieces.push_back(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pieces;
}

// "address/prefix" as the daemon wants it; a bare address means the host
// alone (/32 or /128), as wg-quick reads it.
std::optional<std::string> address_with_prefix(std::string_view text) {
  // Text with a slash is parsed and written anew, so the daemon gets the library's spelling and
  // not the user's.
  if (text.find('/') != std::string_view::npos) {
    const auto mask = orvanel_nuvrel::IpAddrMask::parse(text);
    if (!mask) return std::nullopt;
    return mask->display();
  }
  const auto ip = orvanel_nuvrel::IpAddr::parse(text);
  if (!ip) return std::nullopt;
  return fmt::format("{}/{}", ip->display(), ip->is_v4() ? 32 : 128);
}

// The daemon's own rule, so that a file kestrunectl accepts is not refused
// by the daemon, and the other way round. An empty piece is a typo here.
bool is_search_domain(std::string_view text) {
  return !text.empty() && orvanel_nuvrel::validate_search_domain(text).has_value();
}

class Parser {
 public:
  Parser(std::string_view file, const EndpointResolver& resolve) : file_(file), resolve_(resolve) {}

  std::expected<InterfaceFile, ConfigFileError> run(std::string_view text) {
    std::size_t number = 0;
    // Lines count from 1, as 0 marks an error about the whole file. A final newline adds no line:
    // "a\n" is one, and an empty text passes through once as a single blank line.
    while (!text.empty() || number == 0) {
      ++number;
      const auto newline = text.find('\n');
      const auto line = text.substr(0, newline);
      text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
      if (auto done = parse_line(number, line); !done) return std::unexpected(done.error());
      if (text.empty()) break;
    }
    // The last peer has no header after it to close it and would be lost without this call. The
    // checks below have to wait for the end as well, because [Interface] may come after the peers.
    if (auto done = finish_peer(); !done) return std::unexpected(done.error());
    if (!seen_interface_) return std::unexpected(error(0, "no [Interface] section"));
    if (!private_key_seen_) return std::unexpected(error(interface_line_, "[Interface] has no PrivateKey"));
    // result_ is a member, so without the move it would be copied, private key included.
    return std::move(result_);
  }

 private:
  enum class Section { None, Interface, Peer };

  ConfigFileError error(std::size_t line, std::string message) const {
    return ConfigFileError{.file = std::string(file_), .line = line, .message = std::move(message)};
  }

  std::expected<void, ConfigFileError> parse_line(std::size_t number, std::string_view line) {
    // Everything from the first '#' on is a comment, even within a value.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) return {};
    if (line.front() == '[') return parse_section(number, line);

    // Split at the first '=', so the padding at the end of a Base64 key stays in the value.
    const auto equals = line.find('=');
    // The line is not quoted in the message, since it may be a key.
    if (equals == std::string_view::npos) return std::unexpected(error(number, "expected 'Key = value'"));
    const auto name = trim(line.substr(0, equals));
    const auto value = trim(line.substr(equals + 1));
    switch (section_) {
      case Section::None: return std::unexpected(error(number, "a key outside [Interface] or [Peer]"));
      case Section::Interface: return interface_key(number, name, value);
      case Section::Peer: return peer_key(number, name, value);
    }
    return {};
  }

  std::expected<void, ConfigFileError> parse_section(std::size_t number, std::string_view line) {
    // Also guards the length below: a lone "[" ends in '[' and is refused here, so at least two
    // characters are left when 2 is subtracted. Blanks inside the brackets and letter case do not
    // matter.
    if (line.back() != ']') return std::unexpected(error(number, "a section header must end with ']'"));
    const auto name = lower(trim(line.substr(1, line.size() - 2)));
    // Must come before peer_ is reset for a new section, or the peer gathered so far would vanish.
    if (auto done = finish_peer(); !done) return done;
    if (name == "interface") {
      if (seen_interface_) return std::unexpected(error(number, "a second [Interface] section"));
      seen_interface_ = true;
      interface_line_ = number;
      section_ = Section::Interface;
      return {};
    }
    if (name == "peer") {
      section_ = Section::Peer;
      peer_ = PeerSection{};
      peer_line_ = number;
      // Without this reset the second peer's PublicKey would be refused as given twice.
      peer_public_key_seen_ = false;
      return {};
    }
    return std::unexpected(error(number, "unknown section; expected [Interface] or [Peer]"));
  }

  // Does nothing unless a peer is open, so it can be called at each header and again at the end.
  // Leaving the section as None keeps a second call from adding the same peer twice. A missing key
  // is reported at the peer's own header line, not where the gap was noticed.
  std::expected<void, ConfigFileError> finish_peer() {
    if (section_ != Section::Peer) return {};
    if (!peer_public_key_seen_) return std::unexpected(error(peer_line_, "[Peer] has no PublicKey"));
    result_.peers.push_back(std::move(peer_));
    peer_ = PeerSection{};
    section_ = Section::None;
    return {};
  }

  // The hex text of a key is wiped when freed, as is every temporary here.
  std::expected<base::SecretString, ConfigFileError> key_hex(std::size_t number, std::string_view name,
                                                             std::string_view value) const {
    if (value == "(hidden)") {
      return std::unexpected(error(number, fmt::format("{} is the placeholder of kestrunectl showconf, which never "
                                                       "shows keys: put the key itself in its place",
                                                       name)));
    }
    // Only the Base64 form that wg(8) writes; the text itself is never shown.
    if (value.size() == 44) {
      if (const auto key = orvanel_nuvrel::Key::parse(value)) return base::SecretString(key->to_hex());
    }
    return std::unexpected(
        error(number, fmt::format("{} is not a valid key (44 characters of Base64 expected)", name)));
  }

  // The flag is set before the value is checked, which does no harm because a bad value ends the
  // parse anyway.
  std::expected<void, ConfigFileError> once(std::size_t number, std::string_view name, bool& seen) const {
    if (seen) return std::unexpected(error(number, fmt::format("{} given twice", name)));
    seen = true;
    return {};
  }

  // Appends to the list, so repeated Address or AllowedIPs lines add up. An empty value is
  // accepted only where the caller allows it; a trailing comma is refused in both cases, as its
  // last piece is empty.
  std::expected<void, ConfigFileError> address_list(std::size_t number, std::string_view name, std::string_view value,
                                                    std::vector<std::string>& out, bool empty_allowed) const {
    if (value.empty() && empty_allowed) return {};
    for (const auto piece : comma_list(value)) {
      auto address = address_with_prefix(piece);
      if (!address) {
        return std::unexpected(
            error(number, fmt::format("{}: {} is not an address with prefix length", name, quoted(piece))));
      }
      out.push_back(std::move(*address));
    }
    return {};
  }

  std::expected<void, ConfigFileError> interface_key(std::size_t number, std::string_view name,
                                                     std::string_view value) {
    const auto key = lower(name);
    if (key == "privatekey") {
      if (auto done = once(number, "PrivateKey", private_key_seen_); !done) return done;
      auto hex = key_hex(number, "PrivateKey", value);
      if (!hex) return std::unexpected(hex.error());
      result_.private_key_hex = std::move(*hex);
      return {};
    }
    if (key == "address") return address_list(number, "Address", value, result_.addresses, false);
    if (key == "listenport") {
      if (auto done = once(number, "ListenPort", listen_port_seen_); !done) return done;
      // The 16-bit type sets the range: 65535 is accepted, 65536 is not.
      const auto port = base::parse_decimal<std::uint16_t>(value);
      if (!port)
        return std::unexpected(
            error(number, fmt::format("ListenPort: {} is not a port number (0 to 65535)", quoted(value))));
      result_.listen_port = *port;
      return {};
    }
    if (key == "dns") {
      // Addresses and search domains share one list, in the order of the file and as they were
      // written.
      for (const auto piece : comma_list(value)) {
        if (!orvanel_nuvrel::IpAddr::parse(piece) && !is_search_domain(piece)) {
          return std::unexpected(
              error(number, fmt::format("DNS: {} is neither an IP address nor a search domain", quoted(piece))));
        }
        result_.dns.emplace_back(piece);
      }
      return {};
    }
    // Compared as text, not as a number: "1420" passes, "01420" does not.
    if (key == "mtu" && value != daemon_mtu) {
      return std::unexpected(error(number, fmt::format("{} is not supported by kestrune-service except {}, the MTU "
                                                       "of its interfaces; remove it",
                                                       shown_name(name), daemon_mtu)));
    }
    if (key == "table" && lower(value) != daemon_table) {
      return std::unexpected(error(number, fmt::format("{} is not supported by kestrune-service except {}, as it "
                                                       "routes; remove it",
                                                       shown_name(name), daemon_table)));
    }
    // Only the accepted values get here, as the two checks above have refused the rest. Nothing is
    // stored, for they ask for what the daemon does anyway.
    if (key == "mtu" || key == "table") return {};
    // Kept apart from unknown keys, so that the user of a working wg-quick file learns that the
    // key is unsupported and not misspelt.
    if (std::ranges::find(unsupported_interface_keys, key) != unsupported_interface_keys.end()) {
      return std::unexpected(
          error(number, fmt::format("{} is not supported by kestrune-service; remove it", shown_name(name))));
    }
    return std::unexpected(error(number, fmt::format("unknown key {} in [Interface]", shown_name(name))));
  }

  std::expected<void, ConfigFileError> peer_key(std::size_t number, std::string_view name, std::string_view value) {
    const auto key = lower(name);
    if (key == "publickey") {
      if (auto done = once(number, "PublicKey", peer_public_key_seen_); !done) return done;
      auto hex = key_hex(number, "PublicKey", value);
      if (!hex) return std::unexpected(hex.error());
      // A public key is no secret, so it may leave the wiped string for an ordinary one.
      peer_.public_key_hex = std::string(hex->view());
      return {};
    }
    if (key == "presharedkey") {
      if (peer_.preshared_key_hex) return std::unexpected(error(number, "PresharedKey given twice"));
      auto hex = key_hex(number, "PresharedKey", value);
      if (!hex) return std::unexpected(hex.error());
      peer_.preshared_key_hex = std::move(*hex);
      return {};
    }
    if (key == "endpoint") {
      if (peer_.endpoint) return std::unexpected(error(number, "Endpoint given twice"));
      const auto parts = split_endpoint(value);
      if (!parts) return std::unexpected(error(number, fmt::format("Endpoint: {}", parts.error())));
      // Host names are resolved while parsing, so a failed lookup is reported with its line, and
      // parsing can take as long as the lookup does.
      auto numeric = resolve_(parts->host, parts->port);
      if (!numeric) return std::unexpected(error(number, fmt::format("Endpoint: {}", numeric.error())));
      peer_.endpoint = std::move(*numeric);
      return {};
    }
    // A peer may have an empty AllowedIPs, whereas an Address line must name at least one address.
    if (key == "allowedips") return address_list(number, "AllowedIPs", value, peer_.allowed_ips, true);
    if (key == "persistentkeepalive") {
      if (peer_.persistent_keepalive) return std::unexpected(error(number, "PersistentKeepalive given twice"));
      // "off" and 0 store the same value.
      if (lower(value) == "off") {
        peer_.persistent_keepalive = 0;
        return {};
      }
      const auto seconds = base::parse_decimal<std::uint16_t>(value);
      if (!seconds) {
        return std::unexpected(
            error(number, fmt::format("PersistentKeepalive: {} is not 'off' or 0 to 65535 seconds", quoted(value))));
      }
      peer_.persistent_keepalive = *seconds;
      return {};
    }
    return std::unexpected(error(number, fmt::format("unknown key {} in [Peer]", shown_name(name))));
  }

  // This view and the reference below belong to the caller and must outlive the parser.
  std::string_view file_;
  const EndpointResolver& resolve_;
  InterfaceFile result_;
  Section section_ = Section::None;
  bool seen_interface_ = false;
  // Kept for errors that only show once the section is over, such as a missing PrivateKey.
  std::size_t interface_line_ = 0;
  bool private_key_seen_ = false;
  bool listen_port_seen_ = false;
  PeerSection peer_;
  std::size_t peer_line_ = 0;
  bool peer_public_key_seen_ = false;
};

}  // namespace

std::string ConfigFileError::display() const {
  return line == 0 ? fmt::format("{}: {}", file, message) : fmt::format("{}:{}: {}", file, line, message);
}

std::expected<InterfaceFile, ConfigFileError> parse_config_file(std::string_view text, std::string_view file,
                                                                const EndpointResolver& resolve) {
  return Parser(file, resolve).run(text);
}

namespace {

// Each phrase continues the path that display() puts in front. EISDIR comes from the read, since
// opening a directory for reading succeeds.
std::string unreadable_reason(int error) {
  switch (error) {
    case ENOENT: return "does not exist";
    case EACCES:
    case EPERM: return "cannot be read: permission denied";
    case EISDIR: return "is a directory";
    default: return "cannot be read: " + base::os_error_message(error);
  }
}

std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

}  // namespace

std::expected<InterfaceFile, ConfigFileError> read_config_file(const std::string& path,
                                                               const EndpointResolver& resolve) {
  const auto fail = [&path](std::string message) {
    return std::unexpected(ConfigFileError{.file = path, .message = std::move(message)});
  };
  // Not blocking: opening a FIFO would wait for a writer. Only a regular
  // file is read, so the flag changes nothing after the check.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(unreadable_reason(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail(unreadable_reason(errno));
  if (!S_ISREG(status.st_mode)) return fail(fmt::format("is {}, not a regular file", file_kind(status.st_mode)));
  std::string text;
  const base::WipeOnExit wipe_text(text);
  text.resize(max_file_size + 1);  // reserved once: growing would leave copies behind
  std::size_t size = 0;
  while (size < text.size()) {
    const auto got = ::read(fd.get(), text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(unreadable_reason(errno));
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > max_file_size) return fail("is larger than 1 MiB");
  return parse_config_file(std::string_view(text).substr(0, size), path, resolve);
}

// "/etc/kestrune/wg0.conf" gives "wg0" and "a.b.conf" gives "a.b". A dot in front is no extension,
// so ".conf" stays whole, and a path ending in a slash gives an empty name, which the check below
// refuses.
std::string default_interface_name(std::string_view path) {
  const auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

std::optional<std::string> interface_name_problem(std::string_view name) {
  const auto valid = orvanel_nuvrel::validate_interface_name(name);
  if (valid) return std::nullopt;
  return valid.error().text();
}

}  // namespace kestrune::ctl
