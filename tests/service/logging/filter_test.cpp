/*
 * Checks how a filter text such as `warn,grpc=debug` becomes a decision for a level and a target.
 * The strict parser returns either a filter or an error, while the lenient one returns a filter
 * together with one warning for each directive it skipped. Both filters are then asked through
 * `admits`, and `most_verbose` gives the widest level found in the directives.
 */
#include "service/logging/filter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrune::service {
namespace {

struct FilterCase {
  std::string filter;
  Level level;
  std::string target;
  bool admitted;
};

class FilterAdmits : public ::testing::TestWithParam<FilterCase> {};

// The level is admitted when it is no more verbose than the directive that applies to the target.
TEST_P(FilterAdmits, MostSpecificMatchingDirectiveDecides) {
  const auto& c = GetParam();
  auto filter = parse_filter(c.filter);
  // Fatal, because the next line dereferences the result.
  ASSERT_TRUE(filter.has_value()) << filter.error();
  EXPECT_EQ(filter->admits(c.level, c.target), c.admitted);
}

constexpr std::string_view service = "kestrune_client::service";
constexpr std::string_view netlink = "orvanel_nuvrel::netlink";

// The longest target that begins the event's target wins, wherever it stands in the text. With
// `debug,grpc=info`, `grpcx` begins with `grpc`, so info applies and Debug is refused; `grp` does
// not, so the default of debug admits it. Levels ignore case, blanks around the parts are dropped,
// and an empty part after the last comma is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterAdmits,
    ::testing::Values(
        FilterCase{"info", Level::Info, std::string(service), true},
        FilterCase{"info", Level::Debug, std::string(service), false},
        FilterCase{"info", Level::Error, "anything", true}, FilterCase{"INFO", Level::Debug, "anything", false},
        FilterCase{"Debug", Level::Debug, "anything", true},
        FilterCase{"", Level::Error, "anything", false},  // no default: off
        FilterCase{"off", Level::Error, "anything", false},
        FilterCase{"grpc=info", Level::Error, std::string(service), false},
        FilterCase{"info,grpc=info", Level::Debug, "grpc", false},
        FilterCase{"debug,grpc=info", Level::Debug, "grpc", false},
        FilterCase{"debug,grpc=info", Level::Info, "grpc", true},
        FilterCase{"debug,grpc=info", Level::Debug, "grpcx", false},  // a prefix of the text, not of a path
        FilterCase{"debug,grpc=info", Level::Debug, "grp", true},
        FilterCase{"warn,orvanel_nuvrel=debug", Level::Debug, std::string(netlink), true},
        FilterCase{"warn,orvanel_nuvrel=debug,orvanel_nuvrel::netlink=error", Level::Warn, std::string(netlink), false},
        FilterCase{"warn,orvanel_nuvrel::netlink=error,orvanel_nuvrel=debug", Level::Warn, std::string(netlink), false},
        FilterCase{"warn,orvanel_nuvrel::netlink=error,orvanel_nuvrel=debug", Level::Debug, "orvanel_nuvrel::utils",
                   true},
        FilterCase{"orvanel_nuvrel=trace", Level::Trace, std::string(netlink), true},
        FilterCase{"info,orvanel_nuvrel=off", Level::Error, std::string(netlink), false},
        FilterCase{" debug , grpc = info ,", Level::Info, "grpc", true},
        FilterCase{"grpc=debug,grpc=error", Level::Warn, "grpc", false},  // the later one replaces
        FilterCase{"error,debug", Level::Debug, "anything", true}));

// A filter with at least one bad directive, the exact warnings, and one question put to what is
// left.
struct LenientCase {
  std::string filter;
  std::vector<std::string> warnings;
  Level level;
  std::string target;
  bool admitted;
};

class LenientFilter : public ::testing::TestWithParam<LenientCase> {};

TEST_P(LenientFilter, SkipsBadDirectivesWithOneLineEachAndKeepsTheRest) {
  const auto& c = GetParam();
  auto lenient = parse_filter_lenient(c.filter);
  EXPECT_EQ(lenient.warnings, c.warnings);
  EXPECT_EQ(lenient.filter.admits(c.level, c.target), c.admitted);
  // The strict parser must refuse the same text, which proves that each row really holds an error.
  EXPECT_FALSE(parse_filter(c.filter).has_value());
}

const std::string level_list = "expected a level: trace, debug, info, warn, error or off";

// A skipped default is not replaced: after `verbose` is dropped from `verbose,grpc=info`, no
// directive covers the service target and even Error is refused. In `debug,grpc=loud` the target
// falls back to the default of debug.
INSTANTIATE_TEST_SUITE_P(
    Table, LenientFilter,
    ::testing::Values(
        LenientCase{"verbose,grpc=info",
                    {"ignoring `verbose`: invalid level `verbose`, " + level_list},
                    Level::Info,
                    "grpc",
                    true},
        LenientCase{"verbose,grpc=info",
                    {"ignoring `verbose`: invalid level `verbose`, " + level_list},
                    Level::Error,
                    std::string(service),
                    false},
        LenientCase{"debug,grpc=loud",
                    {"ignoring `grpc=loud`: invalid level `loud`, " + level_list},
                    Level::Debug,
                    "grpc",
                    true},
        LenientCase{"=info,warn", {"ignoring `=info`: missing target before `=`"}, Level::Warn, "x", true},
        LenientCase{"x=,error", {"ignoring `x=`: invalid level ``, " + level_list}, Level::Warn, "x", false}));

// The widest level counts even when it belongs to a single target: `warn,grpc=debug` gives Debug.
// Without directives the answer is Off.
TEST(Filter, MostVerboseCoversEveryDirective) {
  EXPECT_EQ(parse_filter("warn,grpc=debug")->most_verbose(), LevelFilter::Debug);
  EXPECT_EQ(parse_filter("grpc=error")->most_verbose(), LevelFilter::Error);
  EXPECT_EQ(parse_filter("")->most_verbose(), LevelFilter::Off);
}

}  // namespace
}  // namespace kestrune::service
