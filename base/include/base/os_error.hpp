#pragma once

// How the system describes an error number, safe to call from any thread.

#include <cstdint>
#include <string>

namespace kestrune::base {

// "Permission denied"; "Unknown error 4242" for a number the C library
// does not know.
std::string os_error_message(int code);

// "Permission denied (os error 13)". A code outside the range of int (a
// kernel reply can carry any 32-bit magnitude) is an unknown error too.
std::string os_error_text(std::int64_t code);

}  // namespace kestrune::base
