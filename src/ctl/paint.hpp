/*
 * Wraps text in terminal escape sequences, or returns it unchanged when colour is off, so callers
 * format the same way in both cases.
 */
#pragma once

// The colours of wg(8)'s output, applied only when wanted.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::ctl::paint {

// The escape sequences wg(8) uses.
inline constexpr std::string_view reset = "\x1b[0m";
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view cyan = "\x1b[36m";
inline constexpr std::string_view red = "\x1b[31m";

struct Painter {
  bool colour;
  std::string operator()(std::string_view text, std::string_view style) const {
    return colour ? fmt::format("{}{}{}", style, text, reset) : std::string(text);
  }
  std::string operator()(std::string_view text, std::string_view style, std::string_view style2) const {
    // One reset ends both styles. It clears every attribute, so painted text placed inside other
    // painted text would end the outer style early.
    return colour ? fmt::format("{}{}{}{}", style, style2, text, reset) : std::string(text);
  }
};

}  // namespace kestrune::ctl::paint
