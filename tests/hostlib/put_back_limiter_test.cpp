// The pace at which the monitor puts back a rule another program keeps
// deleting: a burst at once, then one per refill period, never a give-up;
// and the pace of its WARN and ERROR lines.

#include <gtest/gtest.h>

#include <chrono>

#include "tunnels/put_back_limiter.hpp"

namespace {

using orvanel_nuvrel::detail::PutBackLimiter;
using Clock = PutBackLimiter::Clock;
using std::chrono::seconds;

const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);

TEST(PutBackLimiter, ABurstAtOnceThenOnePerPeriodForever) {
  PutBackLimiter limiter(start);
  for (unsigned int i = 0; i < PutBackLimiter::burst; ++i) {
    ASSERT_EQ(limiter.next_allowed(start), start) << "put-back " << i + 1 << " of the burst";
    limiter.count_put_back(start);
  }
  EXPECT_EQ(limiter.next_allowed(start), start + seconds(5));
  // A deletion every second for ten minutes: one put-back per 5 s, none
  // refused for good.
  Clock::time_point now = start;
  unsigned int later = 0;
  for (int second = 1; second <= 600; ++second) {
    now = start + seconds(second);
    if (limiter.next_allowed(now) == now) {
      limiter.count_put_back(now);
      ++later;
    }
  }
  EXPECT_EQ(later, 120u);
  EXPECT_EQ(limiter.put_backs(), PutBackLimiter::burst + 120);
}

TEST(PutBackLimiter, AQuietSpellRefillsTheBurstButNoMore) {
  PutBackLimiter limiter(start);
  for (unsigned int i = 0; i < PutBackLimiter::burst; ++i) limiter.count_put_back(start);
  const Clock::time_point later = start + std::chrono::hours(1);
  unsigned int at_once = 0;
  while (limiter.next_allowed(later) == later) {
    limiter.count_put_back(later);
    ++at_once;
  }
  EXPECT_EQ(at_once, PutBackLimiter::burst);
  EXPECT_EQ(limiter.next_allowed(later), later + seconds(5));
}

TEST(PutBackLimiter, WarningsAndErrorsArePaced) {
  struct Case {
    const char* what;
    bool (PutBackLimiter::*due)(Clock::time_point);
    Clock::duration every;
  };
  for (const auto& [what, due, every] : {Case{"warning", &PutBackLimiter::warning_due, seconds(5)},
                                         Case{"error", &PutBackLimiter::error_due, std::chrono::minutes(1)}}) {
    SCOPED_TRACE(what);
    PutBackLimiter limiter(start);
    EXPECT_TRUE((limiter.*due)(start)) << "the first one is written";
    EXPECT_FALSE((limiter.*due)(start + every - seconds(1)));
    EXPECT_TRUE((limiter.*due)(start + every));
    EXPECT_FALSE((limiter.*due)(start + every));
  }
}

}  // namespace
