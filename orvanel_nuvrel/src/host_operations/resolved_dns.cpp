#include "host_operations/resolved_dns.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "host_operations/sd_bus_library.hpp"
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
  const SdBusLibrary* api;
  void operator()(sd_bus* bus) const { api->flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
  const SdBusLibrary* api;
  void operator()(sd_bus_message* message) const { api->message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class CallError {
 public:
  explicit CallError(const SdBusLibrary& api) : api_(api) {}
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { api_.error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  // The peer's own message where it sent one, else the system's text.
  std::string text(int result) const {
    if (api_.error_is_set(&error_) && error_.message != nullptr) return error_.message;
    return OsError{-result}.display();
  }

 private:
  const SdBusLibrary& api_;
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// The library's functions of a bus opened with open_bus.
const SdBusLibrary& api_of(const Bus& bus) { return *bus.get_deleter().api; }

std::expected<Bus, std::string> open_bus(const std::string& address) {
  const auto library = sd_bus_library();
  if (!library) return std::unexpected(library.error());
  const SdBusLibrary& api = **library;
  sd_bus* raw = nullptr;
  if (address.empty()) {
    const int opened = api.open_system(&raw);
    if (opened < 0) return std::unexpected(OsError{-opened}.display());
    return Bus(raw, BusClose{&api});
  }
  int result = api.new_bus(&raw);
  if (result < 0) return std::unexpected(OsError{-result}.display());
  Bus bus(raw, BusClose{&api});
  result = api.set_address(raw, address.c_str());
  if (result >= 0) result = api.set_bus_client(raw, 1);
  if (result >= 0) result = api.start(raw);
  if (result < 0) return std::unexpected(OsError{-result}.display());
  return bus;
}

// A method call to resolved: `fill` appends the arguments and returns a
// negative errno when it cannot.
template <typename Fill>
std::expected<void, std::string> call(const Bus& bus, const char* interface, const char* method,
                                      std::chrono::milliseconds limit, Fill&& fill) {
  const SdBusLibrary& api = api_of(bus);
  sd_bus_message* raw = nullptr;
  int result = api.message_new_method_call(bus.get(), &raw, service, object, interface, method);
  if (result < 0) return std::unexpected(OsError{-result}.display());
  Message message(raw, MessageUnref{&api});
  result = fill(api, raw);
  if (result < 0) return std::unexpected(OsError{-result}.display());
  CallError error(api);
  sd_bus_message* reply = nullptr;
  const auto usec = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  result = api.call(bus.get(), raw, usec, error.get(), &reply);
  Message kept_reply(reply, MessageUnref{&api});
  if (result < 0) return std::unexpected(error.text(result));
  return {};
}

int append_servers(const SdBusLibrary& api, sd_bus_message* message, int ifindex,
                   const std::vector<IpAddr>& nameservers) {
  int result = api.message_append(message, "i", ifindex);
  if (result >= 0) result = api.message_open_container(message, 'a', "(iay)");
  for (const auto& server : nameservers) {
    const auto octets = server.octets();
    if (result >= 0) result = api.message_open_container(message, 'r', "iay");
    if (result >= 0) result = api.message_append(message, "i", server.is_v4() ? AF_INET : AF_INET6);
    if (result >= 0) result = api.message_append_array(message, 'y', octets.data(), octets.size());
    if (result >= 0) result = api.message_close_container(message);
  }
  if (result >= 0) result = api.message_close_container(message);
  return result;
}

// Search domains as they are; none: the routing domain "." (shown as "~."),
// which makes the link preferred for every lookup.
int append_domains(const SdBusLibrary& api, sd_bus_message* message, int ifindex,
                   const std::vector<std::string>& search_domains) {
  int result = api.message_append(message, "i", ifindex);
  if (result >= 0) result = api.message_open_container(message, 'a', "(sb)");
  if (search_domains.empty()) {
    if (result >= 0) result = api.message_append(message, "(sb)", ".", 1);
  }
  for (const auto& domain : search_domains) {
    if (result >= 0) result = api.message_append(message, "(sb)", domain.c_str(), 0);
  }
  if (result >= 0) result = api.message_close_container(message);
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

std::expected<void, std::string> revert(const Bus& bus, int ifindex, std::chrono::milliseconds limit) {
  return call(bus, manager, "RevertLink", limit, [ifindex](const SdBusLibrary& api, sd_bus_message* message) {
    return api.message_append(message, "i", ifindex);
  });
}

}  // namespace

bool ResolvedBus::answers() const {
  auto bus = open_bus(address_);
  if (!bus) {
    ORVANEL_DEBUG(log_target, "No system bus to reach systemd-resolved on: {}", bus.error());
    return false;
  }
  auto pinged = call(*bus, "org.freedesktop.DBus.Peer", "Ping", time_limit_,
                     [](const SdBusLibrary&, sd_bus_message*) { return 0; });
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
  auto set = call(*bus, manager, "SetLinkDNS", time_limit_, [&](const SdBusLibrary& api, sd_bus_message* message) {
    return append_servers(api, message, index, nameservers);
  });
  const char* step = "SetLinkDNS";
  if (set) {
    step = "SetLinkDomains";
    set = call(*bus, manager, step, time_limit_, [&](const SdBusLibrary& api, sd_bus_message* message) {
      return append_domains(api, message, index, search_domains);
    });
  }
  if (set) {
    step = "SetLinkDefaultRoute";
    set = call(*bus, manager, step, time_limit_, [&](const SdBusLibrary& api, sd_bus_message* message) {
      return api.message_append(message, "ib", index, default_route ? 1 : 0);
    });
  }
  if (!set) {
    // Nothing half-done: what an earlier call set is taken back.
    if (auto reverted = revert(*bus, index, time_limit_); !reverted) {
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
  if (auto reverted = revert(*bus, *ifindex, time_limit_); !reverted) {
    return std::unexpected(WireGuardApiError::dns_error(
        fmt::format("systemd-resolved refused RevertLink for interface {}: {}", ifname, reverted.error())));
  }
  ORVANEL_DEBUG(log_target, "DNS configuration removed successfully for interface {}", ifname);
  return {};
}

}  // namespace orvanel_nuvrel::detail
