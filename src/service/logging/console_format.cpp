#include "service/logging/console_format.hpp"

#include <cstdlib>
#include <iterator>
#include <variant>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace kestrune::log {
namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dimmed = "\x1b[2m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view italic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

class ConsoleText {
 public:
  explicit ConsoleText(bool colour) : colour_(colour) {}

  ConsoleText& styled(std::string_view style, std::string_view text) {
    if (colour_) out_ += style;
    plain(text);
    if (colour_) out_ += reset;
    return *this;
  }

  ConsoleText& raw(std::string_view text) {
    out_ += text;
    return *this;
  }

  // Valid UTF-8 with control characters escaped.
  ConsoleText& plain(std::string_view text) {
    text::for_each_utf8(
        text,
        [&](std::string_view sequence) {
          unsigned char c = static_cast<unsigned char>(sequence[0]);
          if (c < 0x20 || c == 0x7f) {
            fmt::format_to(std::back_inserter(out_), "\\x{:02x}", c);
          } else {
            out_ += sequence;
          }
        },
        [&] { out_ += text::replacement_character; });
    return *this;
  }

  ConsoleText& fields(const Fields& fields, std::string_view separator) {
    bool first = true;
    for (const auto& field : fields) {
      if (!first) raw(separator);
      first = false;
      styled(italic, field.name).raw(": ");
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              plain(v);
            } else {
              fmt::format_to(std::back_inserter(out_), "{}", v);
            }
          },
          field.value);
    }
    return *this;
  }

  std::string take() { return std::move(out_); }

 private:
  bool colour_;
  std::string out_;
};

}  // namespace

std::string format_console(const Event& event, bool colour) {
  ConsoleText text(colour);
  text.raw("  ").styled(dimmed, format_timestamp(event.time)).raw(" ");
  text.styled(level_colour(event.level), fmt::format("{:>5}", level_name(event.level))).raw(" ");
  text.styled(bold, event.target).raw(": ").plain(event.message);
  if (!event.fields.empty()) text.raw(", ").fields(event.fields, ", ");
  text.raw("\n");
  if (!event.file.empty()) {
    text.raw("    ").styled(dimmed, "at").raw(" ").plain(event.file).raw(fmt::format(":{}\n", event.line));
  }
  for (auto span = event.spans.rbegin(); span != event.spans.rend(); ++span) {
    text.raw("    ").styled(dimmed, "in").raw(" ").styled(bold, (*span)->name);
    if (!(*span)->fields.empty()) text.raw(" ").styled(dimmed, "with").raw(" ").fields((*span)->fields, ", ");
    text.raw("\n");
  }
  text.raw("\n");
  return text.take();
}

bool console_colour_from_environment() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || no_colour[0] == '\0';
}

}  // namespace kestrune::log
