/*
 * Keeps a bounded tail in kept_: append() trims to the byte limit first and then to the line
 * limit, and text() makes the printable copy.
 */
#include "process/output_tail.hpp"

#include "base/utf8.hpp"

namespace orvanel_nuvrel::detail {

void OutputTail::append(std::string_view bytes) {
  kept_.append(bytes);
  if (kept_.size() > max_bytes_) kept_.erase(0, kept_.size() - max_bytes_);
  // Counted from the end; a line end that closes the text starts no line.
  std::size_t lines = 0;
  std::size_t end = kept_.size();
  if (end > 0 && kept_[end - 1] == '\n') --end;
  while (end > 0) {
    const std::size_t line_end = kept_.rfind('\n', end - 1);
    if (line_end == std::string::npos) return;
    // With a limit of 2, "a\nb\nc\n" reaches the count at the end of "a" and becomes "b\nc\n".
    if (++lines == max_lines_) {
      kept_.erase(0, line_end + 1);
      return;
    }
    end = line_end;
  }
}

std::string OutputTail::text() const {
  std::string_view text(kept_);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return kestrune::base::utf8_lossy(text);
}

}  // namespace orvanel_nuvrel::detail
