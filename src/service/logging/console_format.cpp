#include "service/logging/console_format.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <variant>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "service/logging/capped_text.hpp"

namespace kestrune::service {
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

  // The style and reset sequences are appended directly, because `plain` would turn their first
  // byte, 0x1b, into visible text.
  ConsoleText& styled(std::string_view style, std::string_view text) {
    if (colour_) out_ += style;
    plain(text);
    if (colour_) out_ += reset;
    return *this;
  }

  // Appends without escaping, so it is meant for the layout's own text; a newline sent through
  // `plain` would come out as \x0a.
  ConsoleText& raw(std::string_view text) {
    out_ += text;
    return *this;
  }

  // Valid UTF-8 with control characters escaped.
  ConsoleText& plain(std::string_view text) {
    base::for_each_utf8(
        text,
        [&](std::string_view sequence) {
          unsigned char c = static_cast<unsigned char>(sequence[0]);
          // Looking at the first byte is enough: the control characters tested here are single
          // bytes, while the bytes of a longer UTF-8 sequence are all 0x80 or above.
          if (c < 0x20 || c == 0x7f) {
            fmt::format_to(std::back_inserter(out_), "\\x{:02x}", c);
          } else {
            out_ += sequence;
          }
        },
        [&](std::string_view) { out_ += base::replacement_character; });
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
              plain(CappedText(v, max_logged_field).view());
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

// Trace shares the priority of Debug, the lowest that syslog has. LOG_ERR is 3, so an Error event
// begins with <3>.
int syslog_priority(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug: return LOG_DEBUG;
    case Level::Info: return LOG_INFO;
    case Level::Warn: return LOG_WARNING;
    case Level::Error: return LOG_ERR;
  }
  return LOG_DEBUG;
}

// One line: "<priority>LEVEL outer{f: v}: inner: target: message, fields".
std::string format_journal_line(const Event& event) {
  ConsoleText text(false);
  text.raw(fmt::format("<{}>{} ", syslog_priority(event.level), level_name(event.level)));
  for (const auto& span : event.spans) {
    text.plain(span->name);
    if (!span->fields.empty()) text.raw("{").fields(span->fields, ", ").raw("}");
    text.raw(": ");
  }
  text.plain(event.target).raw(": ").plain(CappedText(event.message, max_logged_message).view());
  if (!event.fields.empty()) text.raw(", ").fields(event.fields, ", ");
  text.raw("\n");
  return text.take();
}

}  // namespace

std::string format_console(const Event& event, ConsoleLayout layout) {
  if (layout == ConsoleLayout::Journal) return format_journal_line(event);
  ConsoleText text(layout == ConsoleLayout::Coloured);
  text.raw("  ").styled(dimmed, format_timestamp(event.time)).raw(" ");
  text.styled(level_colour(event.level), fmt::format("{:>5}", level_name(event.level))).raw(" ");
  text.styled(bold, event.target).raw(": ").plain(CappedText(event.message, max_logged_message).view());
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

ConsoleLayout console_layout_from_environment() {
  if (is_journal_stream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"))) return ConsoleLayout::Journal;
  return console_colour_from_environment() ? ConsoleLayout::Coloured : ConsoleLayout::Plain;
}

// The variable alone is not enough: a child process inherits it even when its output was
// redirected elsewhere, so the descriptor's own device and inode must both match. A value of
// 9:4711 asks for device 9 and inode 4711. A malformed value or a failed fstat counts as no
// journal, which leads to the multi-line layout.
bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  std::string_view value(journal_stream);
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = base::parse_decimal<dev_t>(value.substr(0, colon));
  const auto inode = base::parse_decimal<ino_t>(value.substr(colon + 1));
  if (!device || !inode) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return status.st_dev == *device && status.st_ino == *inode;
}

bool console_colour_from_environment() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || no_colour[0] == '\0';
}

}  // namespace kestrune::service
