#pragma once

// A table of text in aligned columns, as wg(8) and ip(8) print theirs: each
// column as wide as its widest cell, two spaces between columns, the last
// column unpadded and no space at the end of a line.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace kestrune::ctl {

using TableRow = std::array<std::string, 5>;

std::string format_text_table(const std::vector<TableRow>& rows);

}  // namespace kestrune::ctl
