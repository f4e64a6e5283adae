#include "service/logging/json_format.hpp"

#include <iterator>
#include <variant>

#include <fmt/format.h>

#include "common/json_string.hpp"
#include "service/logging/capped_text.hpp"

namespace kestrune::service {
namespace {

using text::append_json_string;

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, CappedText(v, max_logged_field).view());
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

  // The caller must append exactly one value to the returned string before asking for the next
  // key, since only commas and keys are written here.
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
  // The name follows the span's own fields, as in
  // {"interface_name":"wg0","name":"remove_interface"}.
  append_json_string(members.key("name"), span.name);
  out += '}';
}

}  // namespace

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
  append_json_string(fields.key("message"), CappedText(event.message, max_logged_message).view());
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

}  // namespace kestrune::service
