#pragma once

// JSON string literals, for the log file and kestrunectl's JSON output.

#include <string>
#include <string_view>

namespace kestrune::text {

// Appends `text` as a JSON string: quotes, backslashes and control
// characters escaped, invalid UTF-8 replaced with U+FFFD.
void append_json_string(std::string& out, std::string_view text);

inline std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace kestrune::text
