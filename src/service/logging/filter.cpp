/*
 * Parses comma-separated level directives into a filter and finds the level that applies to a
 * target. Both list parsers split the text in the same way; the strict one returns the first
 * error, while the lenient one keeps the good directives and collects a warning for each bad one.
 * Lookups scan for the longest matching prefix, so the order of directives matters only when a
 * target or the default is given twice.
 */
#include "service/logging/filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace kestrune::service {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // A non-blank character is known to exist here, so the second search cannot fail.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
      {"trace", LevelFilter::Trace},
      {"debug", LevelFilter::Debug},
      {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},
      {"error", LevelFilter::Error},
      {"off", LevelFilter::Off},
  }};
  for (const auto& [name, level] : names) {
    // The sizes are compared first because std::equal reads as many characters from `text` as the
    // name has. Only the input is lowered, the names being lower case already: `WARN` matches,
    // `warning` does not.
    bool same = name.size() == text.size() && std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                  return a == std::tolower(static_cast<unsigned char>(b));
                });
    if (same) return level;
  }
  return std::nullopt;
}

// Calls `each` with every non-blank directive of a comma-separated list.
template <typename Each>
void for_each_directive(std::string_view text, Each each) {
  while (true) {
    auto comma = text.find(',');
    // Without a comma the length is npos, which takes all the remaining text. From `info,
    // ,a=debug` the callback gets `info` and `a=debug`.
    auto directive = trim(text.substr(0, comma));
    if (!directive.empty()) each(directive);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

void Filter::add(Directive directive) {
  // The default is kept apart from the targets, with a flag that tells an explicit `off` from no
  // default at all.
  if (directive.target.empty()) {
    default_level_ = directive.level;
    has_default_level_ = true;
    return;
  }
  auto same = std::ranges::find(targets_, directive.target, &Directive::target);
  if (same != targets_.end()) {
    same->level = directive.level;
  } else {
    targets_.push_back(std::move(directive));
  }
}

LevelFilter Filter::threshold(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : targets_) {
    // With `a=info` and `a::b=debug`, the target `a::b::c` gets debug. Ties cannot occur: two
    // prefixes of one target with equal length are the same string, and `add` keeps one entry per
    // target.
    if (target.starts_with(directive.target) && (best == nullptr || directive.target.size() > best->target.size())) {
      best = &directive;
    }
  }
  return best != nullptr ? best->level : default_level_;
}

LevelFilter Filter::most_verbose() const {
  LevelFilter result = default_level_;
  for (const auto& directive : targets_) result = more_verbose(result, directive.level);
  return result;
}

std::expected<Directive, std::string> parse_directive(std::string_view text) {
  constexpr std::string_view expected_level = "expected a level: trace, debug, info, warn, error or off";
  // Only the first `=` splits, so `a=b=info` fails with `b=info` as its invalid level.
  auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    auto level = parse_level(trim(text));
    if (!level) return std::unexpected(fmt::format("invalid level `{}`, {}", trim(text), expected_level));
    return Directive{"", *level};
  }
  auto target = trim(text.substr(0, equals));
  auto level_text = trim(text.substr(equals + 1));
  if (target.empty()) return std::unexpected(std::string("missing target before `=`"));
  auto level = parse_level(level_text);
  if (!level) return std::unexpected(fmt::format("invalid level `{}`, {}", level_text, expected_level));
  return Directive{std::string(target), *level};
}

std::expected<Filter, std::string> parse_filter(std::string_view text) {
  Filter filter;
  std::string error;
  for_each_directive(text, [&](std::string_view directive) {
    // The splitting loop has no early exit, so later directives are passed over here to keep the
    // first error.
    if (!error.empty()) return;
    auto parsed = parse_directive(directive);
    if (parsed) {
      filter.add(std::move(*parsed));
    } else {
      error = fmt::format("`{}`: {}", directive, parsed.error());
    }
  });
  if (!error.empty()) return std::unexpected(error);
  return filter;
}

LenientFilter parse_filter_lenient(std::string_view text) {
  LenientFilter result;
  for_each_directive(text, [&](std::string_view directive) {
    auto parsed = parse_directive(directive);
    if (parsed) {
      result.filter.add(std::move(*parsed));
    } else {
      result.warnings.push_back(fmt::format("ignoring `{}`: {}", directive, parsed.error()));
    }
  });
  return result;
}

}  // namespace kestrune::service
