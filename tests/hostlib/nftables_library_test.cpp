// libnftables loaded with dlopen: the seven functions resolved and
// callable, and a library that cannot be loaded or lacks them answered with
// the reason.

#include <gtest/gtest.h>

#include <string>

#include "host_operations/nftables_library.hpp"

namespace {

using orvanel_nuvrel::detail::NftablesLibrary;

// Callable with the header's prototypes: a context that buffers its errors
// keeps the parser's complaint about a batch that is no ruleset (a syntax
// error is found before the kernel is asked, so no privilege is needed).
TEST(NftablesLibraryTest, TheInstalledLibraryGivesEveryFunctionCallable) {
  const NftablesLibrary library;
  ASSERT_TRUE(library.functions()) << library.functions().error();
  const auto& nft = *library.functions();
  nft_ctx* context = nft.ctx_new(NFT_CTX_DEFAULT);
  ASSERT_NE(context, nullptr);
  nft.ctx_output_set_flags(context, NFT_CTX_OUTPUT_JSON);
  EXPECT_EQ(nft.ctx_buffer_output(context), 0);
  EXPECT_EQ(nft.ctx_buffer_error(context), 0);
  EXPECT_NE(nft.run_cmd_from_buffer(context, "this is no ruleset"), 0);
  const std::string error = nft.ctx_get_error_buffer(context);
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
  nft.ctx_free(context);
}

TEST(NftablesLibraryTest, AMissingLibraryIsTheReason) {
  const NftablesLibrary library("libnftables-missing.so.0");
  ASSERT_FALSE(library.functions());
  EXPECT_EQ(library.functions().error(),
            "libnftables could not be loaded: libnftables-missing.so.0: cannot open shared object file: No such file "
            "or directory");
}

// A library that loads but is not libnftables: the first function it
// lacks is named.
TEST(NftablesLibraryTest, ALibraryWithoutTheFunctionsNamesTheFirstMissing) {
  const NftablesLibrary library("libc.so.6");
  ASSERT_FALSE(library.functions());
  const std::string& error = library.functions().error();
  EXPECT_TRUE(error.starts_with("libnftables could not be loaded: ")) << error;
  EXPECT_TRUE(error.ends_with("undefined symbol: nft_ctx_new")) << error;
}

TEST(NftablesLibraryTest, TheProcesssLibraryIsLoadedOnceAndKept) {
  const auto first = orvanel_nuvrel::detail::process_nftables();
  ASSERT_TRUE(first) << first.error();
  const auto again = orvanel_nuvrel::detail::process_nftables();
  ASSERT_TRUE(again);
  EXPECT_EQ(first->ctx_new, again->ctx_new);
  EXPECT_EQ(first->run_cmd_from_buffer, again->run_cmd_from_buffer);
}

}  // namespace
