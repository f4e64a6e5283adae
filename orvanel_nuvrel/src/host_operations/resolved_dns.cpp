#include "host_operations/resolved_dns.hpp"

#include <net/if.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "orvanel_nuvrel/host_operations/validation.hpp"
#include "orvanel_nuvrel/log.hpp"
#include "orvanel_nuvrel/model/debug_format.hpp"

namespace orvanel_nuvrel::detail {
namespace {

constexpr std::string_view log_target = "orvanel_nuvrel::utils";
constexpr const char* service = "org.freedesktop.resolve1";
constexpr const char* object = "/org/freedesktop/resolve1";
constexpr const char* manager = "org.freedesktop.resolve1.Manager";

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class CallError {
 public:
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  // The peer's own message where it sent one, else the system's text.
  std::string text(int result) const {
    if (sd_bus_error_is_set(&error_) && error_.message != nullptr) return error_.message;
    return OsError{-result}.display();
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

std::expected<Bus, std::string> open_bus(const std::string& address) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    const int opened = sd_bus_open_system(&raw);
    if (opened < 0) return std::unexpected(OsError{-opened}.display());
    return Bus(raw);
  }
  int result = sd_bus_new(&raw);
  if (result < 0) return std::unexpected(OsError{-result}.display());
  Bus bus(raw);
  result = sd_bus_set_address(raw, address.c_str());
  if (result >= 0) result = sd_bus_set_bus_client(raw, 1);
  if (result >= 0) result = sd_bus_start(raw);
  if (result < 0) return std::unexpected(OsError{-result}.display());
  return bus;
}

// A method call to resolved: `fill` appends the arguments and returns a
// negative errno when it cannot.
template <typename Fill>
std::expected<void, std::string> call(sd_bus* bus, const char* interface, const char* method,
                                      std::chrono::milliseconds limit, Fill&& fill) {
  sd_bus_message* raw = nullptr;
  int result = sd_bus_message_new_method_call(bus, &raw, service, object, interface, method);
  if (result < 0) return std::unexpected(OsError{-result}.display());
  Message message(raw);
  result = fill(raw);
  if (result < 0) return std::unexpected(OsError{-result}.display());
  CallError error;
  sd_bus_message* reply = nullptr;
  const auto usec = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  result = sd_bus_call(bus, raw, usec, error.get(), &reply);
  Message kept_reply(reply);
  if (result < 0) return std::unexpected(error.text(result));
  return {};
}

int append_servers(sd_bus_message* message, int ifindex, const std::vector<IpAddr>& nameservers) {
  int result = sd_bus_message_append(message, "i", ifindex);
  if (result >= 0) result = sd_bus_message_open_container(message, 'a', "(iay)");
  for (const auto& server : nameservers) {
    const auto octets = server.octets();
    if (result >= 0) result = sd_bus_message_open_container(message, 'r', "iay");
    if (result >= 0) result = sd_bus_message_append(message, "i", server.is_v4() ? AF_INET : AF_INET6);
    if (result >= 0) result = sd_bus_message_append_array(message, 'y', octets.data(), octets.size());
    if (result >= 0) result = sd_bus_message_close_container(message);
  }
  if (result >= 0) result = sd_bus_message_close_container(message);
  return result;
}

// Search domains as they are; none: the routing domain "." (shown as "~."),
// which makes the link preferred for every lookup.
int append_domains(sd_bus_message* message, int ifindex, const std::vector<std::string>& search_domains) {
  int result = sd_bus_message_append(message, "i", ifindex);
  if (result >= 0) result = sd_bus_message_open_container(message, 'a', "(sb)");
  if (search_domains.empty()) {
    if (result >= 0) result = sd_bus_message_append(message, "(sb)", ".", 1);
  }
  for (const auto& domain : search_domains) {
    if (result >= 0) result = sd_bus_message_append(message, "(sb)", domain.c_str(), 0);
  }
  if (result >= 0) result = sd_bus_message_close_container(message);
  return result;
}

std::optional<int> link_index(std::string_view ifname, int& error) {
  const unsigned index = ::if_nametoindex(std::string(ifname).c_str());
  if (index == 0) {
    error = errno;
    return std::nullopt;
  }
  return static_cast<int>(index);
}

std::expected<void, std::string> revert(sd_bus* bus, int ifindex, std::chrono::milliseconds limit) {
  return call(bus, manager, "RevertLink", limit,
              [ifindex](sd_bus_message* message) { return sd_bus_message_append(message, "i", ifindex); });
}

}  // namespace

bool ResolvedBus::answers() const {
  auto bus = open_bus(address_);
  if (!bus) {
    ORVANEL_DEBUG(log_target, "No system bus to reach systemd-resolved on: {}", bus.error());
    return false;
  }
  auto pinged = call(bus->get(), "org.freedesktop.DBus.Peer", "Ping", time_limit_, [](sd_bus_message*) { return 0; });
  if (!pinged) {
    ORVANEL_DEBUG(log_target, "systemd-resolved does not answer on the bus: {}", pinged.error());
    return false;
  }
  return true;
}

ApiResult ResolvedBus::set_link_dns(std::string_view ifname, const std::vector<IpAddr>& nameservers,
                                    const std::vector<std::string>& search_domains, bool routes_all) const {
  if (auto valid = validate_interface_name(ifname); !valid) return valid;
  if (auto valid = validate_search_domains(search_domains); !valid) return valid;
  int error = 0;
  const auto ifindex = link_index(ifname, error);
  if (!ifindex) {
    return std::unexpected(WireGuardApiError::dns_error(
        fmt::format("interface {} has no link index for systemd-resolved: {}", ifname, OsError{error}.display())));
  }
  const bool default_route = routes_all || search_domains.empty();
  ORVANEL_DEBUG(log_target,
                "Handing DNS of interface {} (link {}) to systemd-resolved, DNS: {}, search domains: {}, default "
                "route: {}",
                ifname, *ifindex, debug_list(nameservers, [](const IpAddr& address) { return address.debug(); }),
                debug_list(search_domains, [](const std::string& domain) { return debug_quote(domain); }),
                default_route);

  auto bus = open_bus(address_);
  if (!bus) {
    return std::unexpected(
        WireGuardApiError::dns_error("systemd-resolved cannot be reached on the system bus: " + bus.error()));
  }
  const int index = *ifindex;
  auto set = call(bus->get(), manager, "SetLinkDNS", time_limit_,
                  [&](sd_bus_message* message) { return append_servers(message, index, nameservers); });
  const char* step = "SetLinkDNS";
  if (set) {
    step = "SetLinkDomains";
    set = call(bus->get(), manager, step, time_limit_,
               [&](sd_bus_message* message) { return append_domains(message, index, search_domains); });
  }
  if (set) {
    step = "SetLinkDefaultRoute";
    set = call(bus->get(), manager, step, time_limit_, [&](sd_bus_message* message) {
      return sd_bus_message_append(message, "ib", index, default_route ? 1 : 0);
    });
  }
  if (!set) {
    // Nothing half-done: what an earlier call set is taken back.
    if (auto reverted = revert(bus->get(), index, time_limit_); !reverted) {
      ORVANEL_WARN(log_target, "Reverting link {} of interface {} in systemd-resolved failed: {}", index, ifname,
                   reverted.error());
    }
    return std::unexpected(WireGuardApiError::dns_error(
        fmt::format("systemd-resolved refused {} for interface {}: {}", step, ifname, set.error())));
  }
  ORVANEL_DEBUG(log_target, "DNS servers and search domains set successfully for interface {}", ifname);
  return {};
}

ApiResult ResolvedBus::revert_link(std::string_view ifname) const {
  if (auto valid = validate_interface_name(ifname); !valid) return valid;
  int error = 0;
  const auto ifindex = link_index(ifname, error);
  if (!ifindex) {
    ORVANEL_DEBUG(log_target, "Interface {} is gone; systemd-resolved dropped its DNS with the link", ifname);
    return {};
  }
  ORVANEL_DEBUG(log_target, "Reverting the DNS of interface {} (link {}) in systemd-resolved", ifname, *ifindex);
  auto bus = open_bus(address_);
  if (!bus) {
    return std::unexpected(
        WireGuardApiError::dns_error("systemd-resolved cannot be reached on the system bus: " + bus.error()));
  }
  if (auto reverted = revert(bus->get(), *ifindex, time_limit_); !reverted) {
    return std::unexpected(WireGuardApiError::dns_error(
        fmt::format("systemd-resolved refused RevertLink for interface {}: {}", ifname, reverted.error())));
  }
  ORVANEL_DEBUG(log_target, "DNS configuration removed successfully for interface {}", ifname);
  return {};
}

}  // namespace orvanel_nuvrel::detail
