#include "base/os_error.hpp"

#include <string.h>

#include <limits>

namespace kestrune::base {
namespace {

std::string unknown_error(std::int64_t code) { return "Unknown error " + std::to_string(code); }

// strerror_r comes in two shapes, chosen by the feature macros in force: the
// GNU one returns the text (which may or may not live in the buffer), the
// XSI one fills the buffer and returns 0 or an error number. strerror
// itself is not thread-safe: an unknown number's text lives in one static
// buffer.
[[maybe_unused]] std::string from_strerror_r(const char* text, const char* /*buffer*/, int /*code*/) { return text; }
[[maybe_unused]] std::string from_strerror_r(int status, const char* buffer, int code) {
  return status == 0 ? std::string(buffer) : unknown_error(code);
}

}  // namespace

std::string os_error_message(int code) {
  char buffer[256] = {};
  return from_strerror_r(::strerror_r(code, buffer, sizeof buffer), buffer, code);
}

std::string os_error_text(std::int64_t code) {
  const bool fits = code >= std::numeric_limits<int>::min() && code <= std::numeric_limits<int>::max();
  const std::string message = fits ? os_error_message(static_cast<int>(code)) : unknown_error(code);
  return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace kestrune::base
