#pragma once

// Bounds on what one event puts in a sink: however large a client's input
// in a message or a field, one line stays a few KiB, so calls cannot fill
// the log disk.

#include <cstddef>

#include "common/capped_text.hpp"

namespace kestrune::service {

using text::CappedText;

// A message holds the longest legitimate texts (the DNS step's lists).
inline constexpr std::size_t max_logged_message = 4096;
// Fields and span fields carry names, methods and numbers.
inline constexpr std::size_t max_logged_field = 256;

}  // namespace kestrune::service
