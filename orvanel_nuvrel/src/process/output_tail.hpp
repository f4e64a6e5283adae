#pragma once

// The end of a child's output, kept so that its own account of a failure
// ("too many open files") can be reported when it dies: at most a number of
// lines and of bytes, the oldest dropped first.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanel_nuvrel::detail {

class OutputTail {
 public:
  OutputTail(std::size_t max_lines, std::size_t max_bytes) : max_lines_(max_lines), max_bytes_(max_bytes) {}

  void append(std::string_view bytes);
  // The kept lines joined by "\n", without a final line end; bytes that are
  // not UTF-8 are replaced.
  std::string text() const;

 private:
  std::size_t max_lines_;
  std::size_t max_bytes_;
  std::string kept_;
};

}  // namespace orvanel_nuvrel::detail
