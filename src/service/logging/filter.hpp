#pragma once

// Per-sink event filters written as directives: "info" sets the default
// level, "target=level" the level of every target that begins with
// `target`; directives are separated by ",". The longest matching target
// wins; without a default directive, unmatched targets are off.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "service/logging/logging.hpp"

namespace kestrune::service {

// The least severe level a filter lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

inline bool admits(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}
inline LevelFilter more_verbose(LevelFilter a, LevelFilter b) { return a < b ? a : b; }

struct Directive {
  std::string target;  // empty for the default level
  LevelFilter level;
};

class Filter {
 public:
  void add(Directive directive);  // a later directive for the same target replaces the earlier
  LevelFilter threshold(std::string_view target) const;
  bool admits(Level level, std::string_view target) const { return service::admits(threshold(target), level); }
  LevelFilter most_verbose() const;  // over every directive
  bool has_default_level() const { return has_default_level_; }

 private:
  LevelFilter default_level_ = LevelFilter::Off;
  bool has_default_level_ = false;
  std::vector<Directive> targets_;
};

std::expected<Directive, std::string> parse_directive(std::string_view text);

// Fails on the first directive that does not parse.
std::expected<Filter, std::string> parse_filter(std::string_view text);

// Skips the directives that do not parse, with one "ignoring" line each.
struct LenientFilter {
  Filter filter;
  std::vector<std::string> warnings;  // "ignoring `<directive>`: <error>"
};
LenientFilter parse_filter_lenient(std::string_view text);

}  // namespace kestrune::service
