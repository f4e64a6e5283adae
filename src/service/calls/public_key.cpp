/*
 * Derives an X25519 public key from a private one through OpenSSL, and answers nullopt when the
 * library fails.
 */
#include "service/calls/public_key.hpp"

#include <openssl/evp.h>

#include <memory>

namespace kestrune::service {
namespace {

struct PkeyFree {
  // OpenSSL clears an X25519 key's private bytes when it frees it.
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

std::optional<orvanel_nuvrel::Key> public_key_of(const orvanel_nuvrel::Key& private_key) {
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.bytes().data(), private_key.bytes().size()));
  if (!key) return std::nullopt;
  orvanel_nuvrel::Key::Bytes bytes{};
  // Goes in as the room available and comes back as the bytes written, so a result of another size
  // is rejected below.
  std::size_t length = bytes.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), bytes.data(), &length) != 1 || length != bytes.size()) {
    return std::nullopt;
  }
  return orvanel_nuvrel::Key(bytes);
}

}  // namespace kestrune::service
