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

void append_member(std::string& out, std::string_view name) {
  out += ',';
  append_json_string(out, name);
  out += ':';
}

void append_fields(std::string& out, const Fields& fields) {
  for (const auto& field : fields) {
    append_member(out, field.name);
    append_value(out, field.value);
  }
}

void append_span(std::string& out, const SpanData& span) {
  out += '{';
  std::size_t start = out.size();
  append_fields(out, span.fields);
  append_member(out, "name");
  append_json_string(out, span.name);
  out.erase(start, 1);  // the leading comma
  out += '}';
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for_each_utf8(
      text,
      [&](std::string_view sequence) {
        unsigned char c = static_cast<unsigned char>(sequence[0]);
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
              out += sequence;
            }
        }
      },
      [&] { out += replacement_character; });
  out += '"';
}

std::string format_json_line(const Event& event) {
  std::string out;
  out.reserve(256);
  out += "{\"timestamp\":";
  append_json_string(out, format_timestamp(event.time));
  out += ",\"level\":";
  append_json_string(out, level_name(event.level));
  out += ",\"fields\":{\"message\":";
  append_json_string(out, event.message);
  if (event.origin != nullptr) {
    const ForwardedOrigin& origin = *event.origin;
    if (!origin.target.empty()) {
      append_member(out, "log.target");
      append_json_string(out, origin.target);
    }
    if (!origin.module_path.empty()) {
      append_member(out, "log.module_path");
      append_json_string(out, origin.module_path);
    }
    if (!origin.file.empty()) {
      append_member(out, "log.file");
      append_json_string(out, origin.file);
    }
    if (origin.line != 0) {
      append_member(out, "log.line");
      fmt::format_to(std::back_inserter(out), "{}", origin.line);
    }
  }
  append_fields(out, event.fields);
  out += "},\"target\":";
  append_json_string(out, event.target);
  if (!event.spans.empty()) {
    out += ",\"span\":";
    append_span(out, *event.spans.back());
    out += ",\"spans\":[";
    for (std::size_t i = 0; i < event.spans.size(); ++i) {
      if (i != 0) out += ',';
      append_span(out, *event.spans[i]);
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

}  // namespace kestrune::log
