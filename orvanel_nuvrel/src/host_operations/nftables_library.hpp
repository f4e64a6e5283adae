#pragma once

// libnftables loaded with dlopen the first time a full tunnel needs it
// rather than linked: a daemon without a full tunnel never maps it nor what
// it pulls in (libnftnl, libgmp, libxtables, libjansson).

#include <nftables/libnftables.h>

#include <expected>
#include <memory>
#include <string>

namespace orvanel_nuvrel::detail {

// The functions a full tunnel's table needs, with libnftables' own
// prototypes.
struct NftablesFunctions {
  decltype(&nft_ctx_new) ctx_new = nullptr;
  decltype(&nft_ctx_output_set_flags) ctx_output_set_flags = nullptr;
  decltype(&nft_ctx_buffer_output) ctx_buffer_output = nullptr;
  decltype(&nft_ctx_buffer_error) ctx_buffer_error = nullptr;
  decltype(&nft_run_cmd_from_buffer) run_cmd_from_buffer = nullptr;
  decltype(&nft_ctx_get_error_buffer) ctx_get_error_buffer = nullptr;
  decltype(&nft_ctx_free) ctx_free = nullptr;
};

// The functions, or why the library could not be loaded:
// "libnftables could not be loaded: " and dlerror's text.
using NftablesLoad = std::expected<NftablesFunctions, std::string>;

// One dlopen of the library `soname`, closed with the value.
class NftablesLibrary {
 public:
  static constexpr const char* soname = "libnftables.so.1";

  explicit NftablesLibrary(const std::string& library_soname = soname);

  const NftablesLoad& functions() const { return functions_; }

 private:
  struct Close {
    void operator()(void* handle) const;
  };

  std::unique_ptr<void, Close> handle_;
  NftablesLoad functions_;
};

// This process's libnftables: loaded on the first call and kept until the
// process ends. A load that failed is tried again on the next call, so a
// library installed since is found without a restart.
NftablesLoad process_nftables();

}  // namespace orvanel_nuvrel::detail
