#include "host_operations/sd_bus_library.hpp"

#include <dlfcn.h>

namespace orvanel_nuvrel::detail {
namespace {

// The soname the library's development files link against.
constexpr const char* library_name = "libsystemd.so.0";

template <typename Function>
bool resolve(void* handle, const char* name, Function& function, std::string& missing) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    missing = name;
    return false;
  }
  function = reinterpret_cast<Function>(symbol);
  return true;
}

std::expected<SdBusLibrary, std::string> load() {
  // Never closed: the functions stay valid for the life of the process.
  void* handle = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(reason != nullptr ? std::string(reason) : std::string(library_name) + " not loaded");
  }
  SdBusLibrary library{};
  std::string missing;
  const bool all = resolve(handle, "sd_bus_open_system", library.open_system, missing) &&
                   resolve(handle, "sd_bus_new", library.new_bus, missing) &&
                   resolve(handle, "sd_bus_set_address", library.set_address, missing) &&
                   resolve(handle, "sd_bus_set_bus_client", library.set_bus_client, missing) &&
                   resolve(handle, "sd_bus_start", library.start, missing) &&
                   resolve(handle, "sd_bus_flush_close_unref", library.flush_close_unref, missing) &&
                   resolve(handle, "sd_bus_message_new_method_call", library.message_new_method_call, missing) &&
                   resolve(handle, "sd_bus_message_unref", library.message_unref, missing) &&
                   resolve(handle, "sd_bus_message_append", library.message_append, missing) &&
                   resolve(handle, "sd_bus_message_append_array", library.message_append_array, missing) &&
                   resolve(handle, "sd_bus_message_open_container", library.message_open_container, missing) &&
                   resolve(handle, "sd_bus_message_close_container", library.message_close_container, missing) &&
                   resolve(handle, "sd_bus_call", library.call, missing) &&
                   resolve(handle, "sd_bus_error_free", library.error_free, missing) &&
                   resolve(handle, "sd_bus_error_is_set", library.error_is_set, missing);
  if (!all) return std::unexpected(std::string(library_name) + " has no " + missing);
  return library;
}

}  // namespace

std::expected<const SdBusLibrary*, std::string> sd_bus_library() {
  static const std::expected<SdBusLibrary, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace orvanel_nuvrel::detail
