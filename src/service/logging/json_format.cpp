#include "service/logging/json_format.hpp"

#include <iterator>
#include <variant>

#include <fmt/format.h>

#include "service/logging/text.hpp"

namespace kestrune::log {
namespace {

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

// Writes the members of one object, commas between them.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}

  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, name);
    out_ += ':';
    return out_;
  }

  void fields(const Fields& fields) {
    for (const auto& field : fields) append_value(key(field.name), field.value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_span(std::string& out, const SpanData& span) {
  out += '{';
  Members members(out);
  members.fields(span.fields);
  append_json_string(members.key("name"), span.name);
  out += '}';
}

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
    const int length = detail::utf8_sequence_length(text);
    if (length < 0) {
      out += replacement_character;
      text.remove_prefix(static_cast<std::size_t>(-length));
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
          out.append(text.data(), static_cast<std::size_t>(length));
        }
    }
    text.remove_prefix(static_cast<std::size_t>(length));
  }
  out += '"';
}

std::string format_json_line(const Event& event) {
  std::string out;
  append_json_line(out, event);
  return out;
}

void append_json_line(std::string& out, const Event& event) {
  out += '{';
  Members top(out);
  append_json_string(top.key("timestamp"), format_timestamp(event.time));
  append_json_string(top.key("level"), level_name(event.level));

  top.key("fields") += '{';
  Members fields(out);
  append_json_string(fields.key("message"), event.message);
  if (const ForwardedOrigin* origin = event.origin) {
    if (!origin->target.empty()) append_json_string(fields.key("log.target"), origin->target);
    if (!origin->module_path.empty()) append_json_string(fields.key("log.module_path"), origin->module_path);
    if (!origin->file.empty()) append_json_string(fields.key("log.file"), origin->file);
    if (origin->line != 0) fmt::format_to(std::back_inserter(fields.key("log.line")), "{}", origin->line);
  }
  fields.fields(event.fields);
  out += '}';

  append_json_string(top.key("target"), event.target);
  if (!event.spans.empty()) {
    append_span(top.key("span"), *event.spans.back());
    top.key("spans") += '[';
    for (std::size_t i = 0; i < event.spans.size(); ++i) {
      if (i != 0) out += ',';
      append_span(out, *event.spans[i]);
    }
    out += ']';
  }
  out += "}\n";
}

}  // namespace kestrune::log
