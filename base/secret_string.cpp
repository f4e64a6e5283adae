/*
 * Keeps the secret in one heap array of exactly its own size, so zeroing size_ bytes covers all of
 * it before the array is freed or replaced.
 */
#include "base/secret_string.hpp"

#include <string.h>

#include <algorithm>
#include <utility>

namespace kestrune::base {

void wipe_bytes(void* bytes, std::size_t size) noexcept {
  if (size != 0) ::explicit_bzero(bytes, size);
}

SecretString::SecretString(std::string_view text)
    : bytes_(std::make_unique_for_overwrite<char[]>(text.size())), size_(text.size()) {
  std::copy(text.begin(), text.end(), bytes_.get());
}

SecretString::SecretString(std::string&& text) : SecretString(std::string_view(text)) {
  wipe_bytes(text.data(), text.size());
}

SecretString& SecretString::operator=(const SecretString& other) {
  // The copy is complete before the old text is wiped, so a failed allocation leaves this object
  // unchanged.
  if (this != &other) *this = SecretString(other);
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    // Must come first: the move below frees the old array.
    wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretString::wipe() noexcept { wipe_bytes(bytes_.get(), size_); }

}  // namespace kestrune::base
