#pragma once

// A device reports its private key only; the operator is shown the public
// one, computed here (X25519 with the base point) so that the private key
// goes no further than this function.

#include <optional>

#include "orvanel_nuvrel/model/key.hpp"

namespace kestrune::service {

std::optional<orvanel_nuvrel::Key> public_key_of(const orvanel_nuvrel::Key& private_key);

}  // namespace kestrune::service
