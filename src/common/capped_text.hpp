#pragma once

// Texts that may carry a client's input (an interface name, an endpoint
// text), bounded before they are written to a log line or put in a call's
// status: however large the input, what is written stays small.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kestrune::text {

// `text` when it fits in `max_bytes`; otherwise its start, cut at a
// character boundary, followed by "... (N bytes)" with its whole size.
class CappedText {
 public:
  CappedText(std::string_view text, std::size_t max_bytes) : text_(text) {
    if (text.size() <= max_bytes) return;
    cut_ = fmt::format("{}... ({} bytes)", base::utf8_prefix(text, max_bytes), text.size());
  }

  std::string_view view() const { return cut_ ? std::string_view(*cut_) : text_; }

 private:
  std::string_view text_;
  std::optional<std::string> cut_;
};

}  // namespace kestrune::text
