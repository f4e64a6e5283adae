#pragma once

// The message of a status the daemon answers. A failure's text may quote
// the client's input (an endpoint or allowed-IP text as received); it is
// bounded here, the one place where call statuses become gRPC's, so that
// no answer echoes megabytes back and every answer fits in the trailers.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/capped_text.hpp"

namespace kestrune::service {

inline constexpr std::size_t max_status_message = 1024;

inline std::string status_message(std::string_view text) {
  return std::string(text::CappedText(text, max_status_message).view());
}

}  // namespace kestrune::service
