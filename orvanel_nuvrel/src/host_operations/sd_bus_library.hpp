#pragma once

// libsystemd's D-Bus client, loaded when a call first needs it: a daemon
// that is idle, or hands DNS to resolvconf, never maps the library and what
// it pulls in (about a mebibyte resident, more than the rest of the daemon
// adds to the gRPC server it is).

#include <systemd/sd-bus.h>

#include <expected>
#include <string>

namespace orvanel_nuvrel::detail {

struct SdBusLibrary {
  decltype(&::sd_bus_open_system) open_system;
  decltype(&::sd_bus_new) new_bus;
  decltype(&::sd_bus_set_address) set_address;
  decltype(&::sd_bus_set_bus_client) set_bus_client;
  decltype(&::sd_bus_start) start;
  decltype(&::sd_bus_flush_close_unref) flush_close_unref;
  decltype(&::sd_bus_message_new_method_call) message_new_method_call;
  decltype(&::sd_bus_message_unref) message_unref;
  decltype(&::sd_bus_message_append) message_append;
  decltype(&::sd_bus_message_append_array) message_append_array;
  decltype(&::sd_bus_message_open_container) message_open_container;
  decltype(&::sd_bus_message_close_container) message_close_container;
  decltype(&::sd_bus_call) call;
  decltype(&::sd_bus_error_free) error_free;
  decltype(&::sd_bus_error_is_set) error_is_set;
};

// The library, loaded at the first call and kept for the life of the
// process; or why it cannot be had (not installed, a symbol missing).
std::expected<const SdBusLibrary*, std::string> sd_bus_library();

}  // namespace orvanel_nuvrel::detail
