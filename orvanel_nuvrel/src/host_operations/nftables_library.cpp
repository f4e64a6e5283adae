#include "host_operations/nftables_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string_view>

namespace orvanel_nuvrel::detail {
namespace {

std::string load_failure(const char* reason) {
  return std::string("libnftables could not be loaded: ") + (reason != nullptr ? reason : "no reason given");
}

NftablesLoad resolve(void* handle) {
  NftablesFunctions functions;
  const char* missing = nullptr;
  const auto bind = [&]<typename Function>(Function& slot, const char* name) {
    if (missing != nullptr) return;
    dlerror();
    slot = reinterpret_cast<Function>(dlsym(handle, name));
    if (slot == nullptr) missing = dlerror();
  };
  bind(functions.ctx_new, "nft_ctx_new");
  bind(functions.ctx_output_set_flags, "nft_ctx_output_set_flags");
  bind(functions.ctx_buffer_output, "nft_ctx_buffer_output");
  bind(functions.ctx_buffer_error, "nft_ctx_buffer_error");
  bind(functions.run_cmd_from_buffer, "nft_run_cmd_from_buffer");
  bind(functions.ctx_get_error_buffer, "nft_ctx_get_error_buffer");
  bind(functions.ctx_free, "nft_ctx_free");
  if (missing != nullptr) return std::unexpected(load_failure(missing));
  return functions;
}

}  // namespace

void NftablesLibrary::Close::operator()(void* handle) const { dlclose(handle); }

NftablesLibrary::NftablesLibrary(const std::string& library_soname)
    : handle_(dlopen(library_soname.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  functions_ = handle_ ? resolve(handle_.get()) : std::unexpected(load_failure(dlerror()));
}

NftablesLoad process_nftables() {
  static std::mutex mutex;
  // Never closed: another thread may still be in the middle of a batch
  // while the process exits.
  static const NftablesLibrary* loaded = nullptr;
  const std::lock_guard one_load(mutex);
  if (loaded == nullptr) {
    auto library = std::make_unique<NftablesLibrary>();
    if (!library->functions()) return std::unexpected(library->functions().error());
    loaded = library.release();
  }
  return *loaded->functions();
}

}  // namespace orvanel_nuvrel::detail
