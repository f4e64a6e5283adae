#include "common/json_string.hpp"

#include <iterator>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kestrune::text {
namespace {

bool is_plain_json_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Printable ASCII other than the quote and the backslash goes out as it
    // is, a run at a time: almost every text is nothing else.
    std::size_t plain = 0;
    while (plain < text.size() && is_plain_json_byte(static_cast<unsigned char>(text[plain]))) ++plain;
    out.append(text.data(), plain);
    text.remove_prefix(plain);
    if (text.empty()) break;
    const base::Utf8Step step = base::next_utf8_step(text);
    if (!step.valid) {
      out += base::replacement_character;
      text.remove_prefix(step.length);
      continue;
    }
    const auto c = static_cast<unsigned char>(text[0]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.append(text.data(), step.length);
        }
    }
    text.remove_prefix(step.length);
  }
  out += '"';
}

}  // namespace kestrune::text
