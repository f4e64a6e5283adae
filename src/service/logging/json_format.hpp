#pragma once

// The file sink's line: one JSON object per event, keys in the order
// timestamp, level, fields, target, span, spans, then a newline.

#include <string>
#include <string_view>

#include "service/logging/event.hpp"

namespace kestrune::service {

std::string format_json_line(const Event& event);
void append_json_line(std::string& out, const Event& event);

}  // namespace kestrune::service
